// Reads one JSON object of keys, nonces, ids and frames on standard input and prints the
// pairing and channel values relaykit computes for them as one JSON object.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "common/hex.h"
#include "common/json.h"
#include "crypto/channel.h"
#include "crypto/encoding.h"
#include "crypto/fingerprint.h"
#include "crypto/frame.h"

namespace {

using common::json::Value;
using relaykit::Bytes;
using relaykit::ByteView;
using relaykit::KeyPair;

// Thrown by the reading helpers and caught in main, which prints the message as a JSON object and
// exits with 1.
struct InputError {
  std::string message;
};

// The reference points into `input`, which must outlive it.
const Value& member(const Value& input, const char* name) {
  auto it = input.find(name);
  if (it == input.end()) throw InputError{std::string("missing ") + name};
  return *it;
}

std::string text(const Value& input, const char* name) {
  const Value& v = member(input, name);
  if (!v.is_string()) throw InputError{std::string(name) + " is not text"};
  return v.get<std::string>();
}

KeyPair private_key(const Value& input, const char* name) {
  auto bytes = common::from_hex(text(input, name));
  if (!bytes) throw InputError{std::string(name) + " is not hex"};
  // Valid hex can still be no valid key; the reason then follows the member's name in the message.
  auto pair = KeyPair::from_private(*bytes);
  if (!pair) throw InputError{std::string(name) + ": " + pair.error()};
  return std::move(*pair);
}

Bytes base64url(const Value& input, const char* name, std::size_t size) {
  auto bytes = relaykit::decode_base64url(text(input, name));
  // The size must match exactly: text that decodes to another length is refused with the same
  // message as text that does not decode.
  if (!bytes || bytes->size() != size)
    throw InputError{std::string(name) + " is not " + std::to_string(size) + " bytes of base64url"};
  return std::move(*bytes);
}

// Writes into `out` through the reference. The prefix "host" gives the members "hostFingerprint"
// and "hostFingerprintDigits".
Value fingerprints(Value& out, const std::string& prefix, ByteView key) {
  out[prefix + "Fingerprint"] = relaykit::fingerprint_digits(key);
  out[prefix + "FingerprintDigits"] = relaykit::key_fingerprint(key);
  return out;
}

// Seals each frame at the counter it names instead of counting up, so the list may skip numbers or
// come in any order. `keys` is the host's side: its send key serves h2c and its receive key c2h.
// It is not const because c2h frames move the receive counter.
Value frames(const Value& list, relaykit::ChannelKeys& keys, std::uint32_t cid) {
  Value out = Value::array();
  if (!list.is_array()) throw InputError{"frames is not a list"};
  for (const Value& frame : list) {
    auto dir = text(frame, "dir");
    const Value& counter = member(frame, "counter");
    // A negative number or a fraction is refused here, before get would convert it to some other
    // counter.
    if (!counter.is_number_unsigned()) throw InputError{"a frame counter is not a non-negative integer"};
    auto plain = common::from_hex(text(frame, "plain"));
    if (!plain) throw InputError{"a frame's plain is not hex"};
    auto n = counter.get<std::uint64_t>();
    if (dir == "h2c") {
      out.push_back(
          common::hex_string(relaykit::seal_frame_at(keys.send_key, relaykit::kHostToScreen, n, cid, *plain)));
    } else if (dir == "c2h") {
      // Plays the screen's part by sealing with the key the host receives with.
      auto sealed = relaykit::seal_frame_at(keys.receive_key, relaykit::kScreenToHost, n, cid, *plain);
      out.push_back(common::hex_string(sealed));
      // What the screen would send must open on the host's receiving path.
      keys.receive_counter = n;
      // Opening relies on the receive counter set just before; with another value the frame would
      // not be opened at the number it was sealed with.
      auto opened = relaykit::open_frame(keys, sealed);
      // Given both ends of both ranges, std::equal compares the lengths too, so a shorter or
      // longer result is a mismatch.
      if (!opened || !std::equal(opened->begin(), opened->end(), plain->begin(), plain->end())) {
        throw InputError{"a c2h frame does not open on the host's path"};
      }
    } else {
      throw InputError{"a frame's dir is neither c2h nor h2c"};
    }
  }
  return out;
}

// Runs the host's side of the handshake with ephemeral keys and nonces taken from the input
// instead of random ones, so the same input gives the same output. The first member that is
// missing or malformed ends the run with an InputError.
Value compute(const Value& input) {
  auto host = private_key(input, "hostPrivate");
  auto screen = private_key(input, "screenPrivate");
  auto host_ephemeral = private_key(input, "hostEphemeralPrivate");
  auto screen_ephemeral = private_key(input, "screenEphemeralPrivate");
  auto host_pair_nonce = base64url(input, "hostPairNonce", 32);
  auto screen_pair_nonce = base64url(input, "screenPairNonce", 32);
  auto screen_chan_nonce = base64url(input, "screenChanNonce", 16);
  auto host_chan_nonce = base64url(input, "hostChanNonce", 16);
  auto host_id = text(input, "hostId");
  auto screen_id = text(input, "screenId");
  const Value& cid_value = member(input, "cid");
  // Compared as 64 bits before the cast, so 4294967296 is refused and not cut down to 0.
  if (!cid_value.is_number_unsigned() || cid_value.get<std::uint64_t>() > 0xffffffffu) {
    throw InputError{"cid is not an unsigned 32-bit integer"};
  }
  auto cid = static_cast<std::uint32_t>(cid_value.get<std::uint64_t>());

  const auto& host_pub = host.public_key();
  const auto& screen_pub = screen.public_key();
  auto accepted =
      relaykit::accept_channel_with(host, host_ephemeral, host_chan_nonce, relaykit::encode_base64url(screen_pub),
                                    relaykit::encode_base64url(screen_ephemeral.public_key()),
                                    relaykit::encode_base64url(screen_chan_nonce), host_id, screen_id);
  if (!accepted) throw InputError{"accept_channel failed: " + accepted.error()};
  // Takes the same keys, nonces and ids as the call above, so the salt belongs to the channel keys
  // printed below. For keys and nonces the screen's comes before the host's, for the ids after it.
  auto salt = relaykit::channel_salt(screen_pub, host_pub, screen_ephemeral.public_key(), host_ephemeral.public_key(),
                                     screen_chan_nonce, host_chan_nonce, host_id, screen_id);

  Value out = Value::object();
  out["hostStaticPub"] = relaykit::encode_base64url(host_pub);
  out["screenStaticPub"] = relaykit::encode_base64url(screen_pub);
  out["hostEphPub"] = accepted->e;
  out["screenEphPub"] = relaykit::encode_base64url(screen_ephemeral.public_key());
  fingerprints(out, "host", host_pub);
  fingerprints(out, "screen", screen_pub);
  // The host's key comes first here and the screen's in the short code. Both have the same type,
  // so the compiler does not catch a swap.
  out["commit"] = common::hex_string(relaykit::pairing_commitment(host_pub, screen_pub, host_pair_nonce));
  out["shortCode"] = relaykit::short_code(screen_pub, host_pub, screen_pair_nonce, host_pair_nonce);
  out["salt"] = common::hex_string(salt);
  // The names give the direction of travel: what the host receives is c2h, what it sends is h2c.
  out["c2hKey"] = common::hex_string(accepted->keys.receive_key.key());
  out["h2cKey"] = common::hex_string(accepted->keys.send_key.key());
  out["frames"] = frames(member(input, "frames"), accepted->keys, cid);
  return out;
}

}  // namespace

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // A repeated member would leave open which value counts, so it is an error, as is nesting deeper
  // than 128.
  auto input = common::json::read(text, {.max_depth = 128, .reject_duplicate_keys = true});
  try {
    // Checked inside the try, so a parse error takes the same way out as a bad member.
    if (!input) throw InputError{"the input is not JSON: " + input.error().message};
    if (!input->is_object()) throw InputError{"the input is not a JSON object"};
    // compute finishes before anything is printed, so a bad last frame yields just the error
    // object and not half a result.
    std::cout << common::json::write(compute(*input)) << '\n';
    return 0;
  } catch (const InputError& e) {
    Value error = Value::object();
    error["error"] = e.message;
    std::cout << common::json::write(error) << '\n';
    return 1;
  }
}
