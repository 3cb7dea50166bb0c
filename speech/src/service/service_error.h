// Why a recording or engine operation of the service failed. The protocol
// sends each kind with its own code, status and sentence
// (qx-speech/service_error_reply.h).
#pragma once

#include <cstdint>
#include <string>

namespace speech {

struct ServiceError {
  enum class Kind {
    NotInstalled,
    NotOpen,
    Busy,
    TooManyStreams,
    TooManyPauses,
    Superseded,
    TooLong,
    Empty,
    Unavailable
  };
  Kind kind;
  std::uint32_t limit_seconds = 0;  // carried by TooLong: the recording limit
  std::string text;                 // carried by Unavailable

  static ServiceError not_installed() { return {Kind::NotInstalled, 0, {}}; }
  static ServiceError not_open() { return {Kind::NotOpen, 0, {}}; }
  static ServiceError busy() { return {Kind::Busy, 0, {}}; }
  static ServiceError too_many_streams() { return {Kind::TooManyStreams, 0, {}}; }
  static ServiceError too_many_pauses() { return {Kind::TooManyPauses, 0, {}}; }
  static ServiceError superseded() { return {Kind::Superseded, 0, {}}; }
  static ServiceError too_long(std::uint32_t limit_seconds) { return {Kind::TooLong, limit_seconds, {}}; }
  static ServiceError empty() { return {Kind::Empty, 0, {}}; }
  static ServiceError unavailable(std::string text) { return {Kind::Unavailable, 0, std::move(text)}; }

  bool operator==(const ServiceError&) const = default;
};

}  // namespace speech
