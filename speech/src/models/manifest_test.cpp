/*
 * Checks the manifest reader on the two built-in manifests and on small hand-written ones, and the
 * file hash on a known digest. The built-in manifests are walked part by part, so that offsets,
 * names and totals agree with each other and with pinned numbers, and are then compared with one
 * another. Most hand-written texts come from one helper that wraps a part in a minimal manifest,
 * so a case varies only that part.
 */
#include "models/manifest.h"

#include <gtest/gtest.h>

#include <numeric>

#include "models/builtin_manifests.h"
#include "models/sha256.h"
#include "test_support/temp_folder.h"

namespace speech {
namespace {

struct Totals {
  std::string set;
  std::size_t files, parts;
  std::uint64_t size, packed;
};

class BuiltinManifest : public ::testing::TestWithParam<std::pair<std::string_view (*)(), Totals>> {};

TEST_P(BuiltinManifest, ReadsAndKeepsItsInvariants) {
  auto [text, want] = GetParam();
  auto m = read_manifest(text());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->set, want.set);
  EXPECT_EQ(m->files.size(), want.files);
  std::size_t parts = 0;
  std::uint64_t size = 0, packed = 0;
  for (const auto& f : m->files) {
    size += f.size;
    // Starts again at zero for each file: offsets count within the file, so its parts must follow
    // one another without gap or overlap and end at f.size.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < f.parts.size(); ++i) {
      const Part& p = f.parts[i];
      EXPECT_EQ(p.offset, offset) << p.name;
      // Every part but the last holds exactly 268435456 bytes (256 MiB). A file of 600000000 bytes
      // would have parts at 0, 268435456 and 536870912, the last with 63129088 bytes.
      if (i + 1 < f.parts.size()) {
        EXPECT_EQ(p.size, 268435456u) << p.name;
      }
      // Skips the two-character file position and checks the rest, so the part at index 3 must end
      // in "-03.gz".
      EXPECT_EQ(p.name.substr(2), "-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".gz");
      offset += p.size;
      packed += p.packed;
      ++parts;
    }
    EXPECT_EQ(offset, f.size) << f.path;
  }
  EXPECT_EQ(parts, want.parts);
  EXPECT_EQ(size, want.size);
  EXPECT_EQ(m->size, want.size);
  EXPECT_EQ(packed, want.packed);
  EXPECT_EQ(m->packed, want.packed);
}

INSTANTIATE_TEST_SUITE_P(Both, BuiltinManifest,
                         ::testing::Values(std::pair{&builtin_manifest_text,
                                                     Totals{"zh-en-2026-12", 12, 18, 2065720253, 1446999970}},
                                           std::pair{&builtin_previous_manifest_text,
                                                     Totals{"zh-en-2026-11", 8, 14, 1896492300, 1317418792}}));

TEST(BuiltinManifests, PreviousSetIsTheCurrentOnesFirstEightFilesWithoutPartSets) {
  auto current = read_manifest(builtin_manifest_text());
  auto previous = read_manifest(builtin_previous_manifest_text());
  ASSERT_TRUE(current && previous);
  for (std::size_t i = 0; i < previous->files.size(); ++i) {
    // A copy, so its part sets can be cleared before comparing; the previous manifest's parts name
    // no set, and == would see the difference.
    SetFile shared = current->files[i];
    for (auto& p : shared.parts) {
      EXPECT_EQ(p.set, "zh-en-2026-11");
      p.set.reset();
    }
    EXPECT_EQ(shared, previous->files[i]);
  }
  // The four files that only the current set has lie in its own folder, so their first part names
  // no set.
  for (std::size_t i = 8; i < 12; ++i) EXPECT_FALSE(current->files[i].parts[0].set);
  ASSERT_EQ(previous->licenses.size(), 3u);
  EXPECT_TRUE(std::equal(previous->licenses.begin(), previous->licenses.end(), current->licenses.begin()));
  EXPECT_EQ(default_base_url().back(), '/');
}

constexpr std::string_view kPartLine =
    R"({"name":"00-00.gz","offset":0,"size":3,"sha256":"a","packed":5,"packed_sha256":"b"})";

// The part goes in as raw text, so it may be an object, an array or something invalid; the text
// around it is valid, so an error must come from the part.
std::string manifest_with_part(std::string_view part) {
  return std::string(R"({"set":"s","created":"c","size":3,"packed":5,"licenses":[],)") +
         R"("files":[{"path":"f","size":3,"sha256":"a","parts":[)" + std::string(part) + "]}]}";
}

TEST(ReadManifest, AcceptsBothRecordFormsAndOptionalSet) {
  // A missing key and null both give no set. The last case mixes an object root with positional
  // records and an unknown nested key, as each record chooses its form on its own.
  struct Case {
    std::string text;
    std::optional<std::string> set;
  } cases[] = {
      {manifest_with_part(kPartLine), std::nullopt},
      {manifest_with_part(
           R"({"set":null,"name":"00-00.gz","offset":0,"size":3,"sha256":"a","packed":5,"packed_sha256":"b"})"),
       std::nullopt},
      {manifest_with_part(R"(["00-00.gz",0,3,"a",5,"b","other"])"), "other"},
      {manifest_with_part(R"(["00-00.gz",0,3,"a",5,"b",null])"), std::nullopt},
      {R"({"comment":{"any":[1,2]},"set":"s","created":"c","size":3,"packed":5,"licenses":[["d","m","MIT","https://x"]],)"
       R"("files":[["f",3,"a",[["00-00.gz",0,3,"a",5,"b",null]]]]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    const Part& p = m->files.at(0).parts.at(0);
    EXPECT_EQ(p.name, "00-00.gz");
    EXPECT_EQ(p.packed, 5u);
    EXPECT_EQ(p.packed_sha256, "b");
    EXPECT_EQ(p.set, c.set) << c.text;
  }
}

TEST(ReadManifest, RefusesBadFieldsNamingTheProblem) {
  // error_has is a substring of the message: "7" matches the expected length when a positional
  // part has six or eight values. The size 18446744073709551616 is one more than an unsigned
  // 64-bit integer can hold.
  struct Case {
    std::string text, error_has;
  } cases[] = {
      {manifest_with_part(R"({"name":"00-00.gz","offset":0,"size":3,"sha256":"a","packed":5})"), "packed_sha256"},
      {manifest_with_part(R"({"name":"n","name":"m","offset":0,"size":3,"sha256":"a","packed":5,"packed_sha256":"b"})"),
       "duplicate"},
      {manifest_with_part(R"({"name":"n","offset":0,"size":1.5,"sha256":"a","packed":5,"packed_sha256":"b"})"), "size"},
      {manifest_with_part(R"({"name":"n","offset":-1,"size":3,"sha256":"a","packed":5,"packed_sha256":"b"})"),
       "offset"},
      {manifest_with_part(R"({"name":"n","offset":0,"size":"3","sha256":"a","packed":5,"packed_sha256":"b"})"), "size"},
      {manifest_with_part(R"({"name":7,"offset":0,"size":3,"sha256":"a","packed":5,"packed_sha256":"b"})"), "name"},
      {manifest_with_part(
           R"({"name":"n","offset":0,"size":18446744073709551616,"sha256":"a","packed":5,"packed_sha256":"b"})"),
       "size"},
      {manifest_with_part(R"(["00-00.gz",0,3,"a",5,"b"])"), "7"},
      {manifest_with_part(R"(["00-00.gz",0,3,"a",5,"b",null,"extra"])"), "7"},
      {manifest_with_part("42"), "Part"},
      {R"({"set":"s","created":"c","size":3,"packed":5,"files":[]})", "licenses"},
      {R"({"set":"s","created":"c","size":3,"packed":5,"files":{},"licenses":[]})", "files"},
      {"[]", "Manifest"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.error_has), std::string::npos) << c.text << ": " << m.error();
  }
}

// The digest is the well-known SHA-256 of the three bytes "abc", in lowercase hex. Once the file
// is removed, the same path must give an error, not a hash.
TEST(Sha256File, HashesFilesAndReportsMissingOnes) {
  test_support::TempFolder folder("sha256-file");
  auto path = folder / "abc";
  test_support::write_text(path, "abc");
  EXPECT_EQ(sha256_file(path).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::filesystem::remove(path);
  EXPECT_FALSE(sha256_file(path));
}

}  // namespace
}  // namespace speech
