// Model-set manifests: the records that describe a set's files and their
// compressed parts on the download server, and their strict reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

// One compressed slice of a file as it lies on the download server.
struct Part {
  std::string name;  // "00-03.gz": file position, part position
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // decompressed length
  std::string sha256;      // of the decompressed slice
  std::uint64_t packed = 0;
  std::string packed_sha256;
  std::optional<std::string> set;  // server folder; none means the manifest's own

  bool operator==(const Part&) const = default;
};

struct SetFile {
  std::string path;  // relative, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<Part> parts;

  bool operator==(const SetFile&) const = default;
};

struct ModelLicense {
  std::string covers;
  std::string model;
  std::string license;
  std::string source;

  bool operator==(const ModelLicense&) const = default;
};

struct Manifest {
  std::string set;
  std::string created;
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  std::vector<SetFile> files;
  std::vector<ModelLicense> licenses;

  bool operator==(const Manifest&) const = default;
};

// Reads a manifest from its JSON text; the error says what is wrong.
std::expected<Manifest, std::string> read_manifest(std::string_view text);

}  // namespace speech
