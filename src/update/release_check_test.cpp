// What `tqctl verify --deep` finds in a release's compressed forms, against a loopback
// server of real zstd forms.
#include "update/release_check.h"

#include <gtest/gtest.h>

#include <map>

#include "base/paths.h"
#include "platform/fs.h"
#include "release/compressed_forms.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

// Numbers each row by a multiple of `seed`, so two seeds give different text of the same length:
// seed 3 starts with rows 0, 3, 6 and seed 7 with rows 0, 7, 14. The loop may overshoot by part of
// a row, which the resize cuts off to leave exactly `n` bytes.
std::string Text(size_t n, int seed) {
  std::string s;
  for (int row = 0; s.size() < n; ++row)
    s += "row " + std::to_string(row * seed) + "\tCap of the Realm\n";
  s.resize(n);
  return s;
}

class DeepCheckTest : public ::testing::Test {
 protected:
  // `content_` is `oldContent_` with the 8 bytes of "a change" put in its middle, so 40'008 bytes.
  // The stream of the other file is made at that same length, which leaves its digest as the only
  // thing that tells it apart once decoded.
  DeepCheckTest() {
    WriteTestFile(old_, oldContent_);
    WriteTestFile(other_, Text(40'000, 7));
    zst_ = Serve("a.zst", WriteWholeStream(content_, In("a.zst"), {.level = 3}));
    patch_ = Serve("a.patch", WritePatch(oldContent_, content_, In("a.patch"), {.level = 3}));
    // Of another file of the same size: it decodes, but not to this one.
    zstOfOther_ = Serve("other.zst",
                        WriteWholeStream(Text(content_.size(), 5), In("other.zst"), {.level = 3}));
  }

  std::string In(std::string_view name) const { return JoinPath({tmp_.path(), name}); }

  // Serves the form written as `name`; where it is and how large.
  CompressedForm Serve(const std::string& name, const Result<WrittenFile>& written) {
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    // After a failed write the form is listed with size 0 and an empty digest.
    EXPECT_TRUE(written) << written.error().message();
    server_.Route("/" + name, ReadWhole(In(name)));
    sha256_[name] = written ? written->sha256 : "";
    return {server_.Url("/" + name), written ? written->size : 0};
  }

  // An empty `oldCopy` tells the check that no old copy is at hand. The finder holds it by
  // reference, which is enough because it is called only while this call runs.
  Status Check(const FileSource& source, const std::string& oldCopy = "") {
    CancelContext ctx;
    return CheckServedFile(
        ctx, *client_, file_, source,
        {.depth = CheckDepth::Contents,
         .oldCopies = [&](const ManifestFile&, const FilePatch&) { return oldCopy; }});
  }

  // `at` works in a const method and throws for a missing name; the constructor has already
  // entered "a.patch" by serving it.
  FilePatch Patch() const {
    return {Digest(oldContent_), patch_.URL, patch_.Size, sha256_.at("a.patch")};
  }

  // The order of the members matters: `old_` and `other_` are made by In(), which reads `tmp_`,
  // and `file_` takes its digest and size from `content_`.
  TempDir tmp_;
  test::RouteServer server_;
  std::shared_ptr<HttpClient> client_ =
      NewHttpClient({.timeout = std::chrono::seconds(30), .caFile = {}});
  const std::string oldContent_ = Text(40'000, 3);
  const std::string content_ =
      oldContent_.substr(0, 20'000) + "a change" + oldContent_.substr(20'000);
  const std::string old_ = In("old/a.txt");
  const std::string other_ = In("other/a.txt");
  std::map<std::string, std::string> sha256_;
  CompressedForm zst_, patch_, zstOfOther_;
  const ManifestFile file_{"a.txt", "", Digest(content_), static_cast<int64_t>(content_.size())};
};

TEST_F(DeepCheckTest, AFormMustDecodeToTheFileItselfWithinItsListedSize) {
  // Success becomes an empty string, so one comparison covers both outcomes and prints the message
  // when it fails.
  const auto fails = [](const Status& status) {
    return status ? std::string() : status.error().message();
  };
  EXPECT_EQ(fails(Check({.url = "", .chunks = "", .zstd = zst_})), "");
  EXPECT_EQ(fails(Check({.url = "", .chunks = "", .patches = {Patch()}}, old_)), "");
  // Without its old copy a patch is only its own bytes.
  EXPECT_EQ(fails(Check({.url = "", .chunks = "", .patches = {Patch()}})), "");

  const std::string patchOf = "patch of a.txt from " + Digest(oldContent_).substr(0, 16);
  // In the two cases with a wrong size the served stream stays the same and only its listed size
  // moves by 5, up so that the body ends early and down so that it runs over.
  struct Case {
    const char* name;
    FileSource source;
    std::string oldCopy;
    std::string failure;  // How the message begins.
  } cases[] = {
      {"a stream of another file",
       {.url = "", .chunks = "", .zstd = zstOfOther_},
       "",
       "zstd form of a.txt decodes to content with the SHA-256 "},
      {"a stream shorter than listed",
       {.url = "", .chunks = "", .zstd = {zst_.URL, zst_.Size + 5}},
       "",
       "zstd form of a.txt answers with " + std::to_string(zst_.Size) + " bytes, not the listed"},
      {"a stream longer than listed",
       {.url = "", .chunks = "", .zstd = {zst_.URL, zst_.Size - 5}},
       "",
       "zstd form of a.txt answers with more than the listed"},
      // Its bytes are the listed ones; what it makes of another copy is not the file.
      {"a patch against another old copy",
       {.url = "", .chunks = "", .patches = {Patch()}},
       other_,
       patchOf},
      {"a patch whose own bytes are not the listed ones",
       {.url = "", .chunks = "", .patches = {{Patch().From, patch_.URL, patch_.Size, Digest("x")}}},
       "",
       patchOf + " has the SHA-256 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = fails(Check(c.source, c.oldCopy));
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    // The expected start of this message would also fit a patch whose own digest is wrong. Ruling
    // that wording out shows that the patch's bytes were accepted and that decoding against the
    // wrong copy is what failed.
    if (!c.oldCopy.empty()) {
      EXPECT_EQ(failure.find(" has the SHA-256 "), std::string::npos) << failure;
    }
  }
}

}  // namespace
}  // namespace tq
