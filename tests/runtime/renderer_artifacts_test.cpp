/*
 * Checks how an installed product tree is verified before the renderer is used. Each test builds a
 * small tree of four artifacts with a manifest of their SHA-256 digests, then verifies it as it
 * stands or after spoiling one thing, and compares the exact error text. The later tests cover how
 * the product root is found, which paths count as lying below it, and how the program at the other
 * end of the named pipe is matched against the verified installation.
 */
#include "runtime/renderer_artifacts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "platform/unique_fd.h"
#include "fake_path_metadata.h"
#include "temporary_folder.h"

namespace tessaryn::runtime {
namespace {

namespace fs = std::filesystem;

// Gives the lower-case form, the one the manifest accepts; an upper-case digest of the same bytes
// is refused.
std::string sha256_hex(std::string_view bytes) {
  return crypto::to_lower_hex(crypto::compute_sha256(bytes));
}

// Creates parent folders as needed and replaces any earlier content. The stream is a temporary, so
// it is flushed and closed at the end of the statement and the next verification reads the full
// file.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A product tree with the four artifacts and a manifest that lists them.
class ProductTree {
 public:
  // `folder_` is declared first because the root is built from it. Only the temporary folder is
  // made canonical, since "product" doesn't exist yet and std::filesystem::canonical needs an
  // existing path. Any link met during verification is then one that a test put there.
  ProductTree() : root_(fs::canonical(folder_.path()) / "product") {
    write_file(root_ / kRendererJar, "renderer jar");
    write_file(root_ / kRendererJava, "renderer java");
    write_file(root_ / kClientLauncher, "client launcher");
    write_file(root_ / kClientRuntime, "client runtime");
    write_manifest(manifest_text());
  }

  const fs::path& root() const { return root_; }

  // Digests are computed from the original contents, not read back from disk, so a file changed
  // later no longer matches. Passing a jar digest replaces that one value and leaves the rest
  // valid, which confines the fault to a single member.
  std::string manifest_text(std::string_view jar_digest = {}) const {
    return std::string(R"({"schema_version":1,"renderer_jar_sha256":")") +
           (jar_digest.empty() ? sha256_hex("renderer jar") : std::string(jar_digest)) +
           R"(","renderer_java_sha256":")" + sha256_hex("renderer java") +
           R"(","client_launcher_sha256":")" + sha256_hex("client launcher") +
           R"(","client_runtime_sha256":")" + sha256_hex("client runtime") + R"("})";
  }
  void write_manifest(std::string_view text) const { write_file(root_ / kArtifactManifest, text); }

 private:
  testing::TemporaryFolder folder_;
  fs::path root_;
};

// The error is already a text, so success gets a word of its own and both can be compared in one
// step.
std::string error_of(const Result<RendererInstallation>& result) {
  return result ? "verified" : result.error();
}

// The expected paths are written out here instead of using the constants that built the tree, so a
// change to one of those constants shows up as a failure.
TEST(RendererArtifacts, GoodTreeVerifies) {
  ProductTree tree;
  auto installation = verify_installation_at_root(tree.root());
  ASSERT_TRUE(installation) << installation.error();
  EXPECT_EQ(installation->product_root, tree.root());
  EXPECT_EQ(installation->renderer_jar, tree.root() / "runtime/renderer/tessaryn-renderer.jar");
  EXPECT_EQ(installation->renderer_java, tree.root() / "runtime/renderer/jre/bin/java.exe");
  EXPECT_EQ(installation->client_launcher, tree.root() / "Client/Tessaryn.exe");
  EXPECT_EQ(installation->client_launcher_sha256, sha256_hex("client launcher"));
  EXPECT_EQ(installation->client_runtime, tree.root() / "Client/runtime/bin/javaw.exe");
  EXPECT_EQ(installation->client_runtime_sha256, sha256_hex("client runtime"));
}

TEST(RendererArtifacts, ManifestFormsThatVerify) {
  ProductTree tree;
  const std::string object = tree.manifest_text();
  // Exactly the largest size, reached with white space after the value.
  tree.write_manifest(object + std::string(kArtifactManifestMaxBytes - object.size(), ' '));
  EXPECT_EQ(error_of(verify_installation_at_root(tree.root())), "verified");

  // The manifest may also be an array without names. The values then count by position: version,
  // renderer jar, renderer Java, client launcher, client runtime.
  tree.write_manifest("[1,\"" + sha256_hex("renderer jar") + "\",\"" + sha256_hex("renderer java") +
                      "\",\"" + sha256_hex("client launcher") + "\",\"" +
                      sha256_hex("client runtime") + "\"]");
  EXPECT_EQ(error_of(verify_installation_at_root(tree.root())), "verified");
}

// Every row starts from a good tree and has its own expected text, which also pins the stage that
// refuses it: links, file type, manifest size, JSON, schema, values or hashes. For instance, a
// repeated member fails as JSON, an additional one as schema, and a digest of 63 characters as an
// invalid manifest.
TEST(RendererArtifacts, EachFaultEndsTheStartWithItsText) {
  struct Case {
    const char* name;
    // Runs on a tree that was valid up to this point. Some of the lambdas capture `good_jar` by
    // reference, so it has to be declared before the table and outlive it.
    std::function<void(const ProductTree&)> spoil;
    const char* error;
  };
  const std::string good_jar = sha256_hex("renderer jar");
  const Case cases[] = {
      {"changed jar byte",
       [](const ProductTree& t) { write_file(t.root() / kRendererJar, "renderer jaR"); },
       "installed artifact hash rejected"},
      {"changed launcher byte",
       [](const ProductTree& t) { write_file(t.root() / kClientLauncher, "client launcheR"); },
       "installed artifact hash rejected"},
      {"changed desktop runtime byte",
       [](const ProductTree& t) { write_file(t.root() / kClientRuntime, "Client runtime"); },
       "installed artifact hash rejected"},
      {"symlinked jre, right digests behind it",
       [](const ProductTree& t) {
         const fs::path jre = t.root() / "runtime/renderer/jre";
         // The real folder moves elsewhere in the tree and a link takes its place, so the digests
         // would still match. The row shows that a link alone is reason enough to refuse.
         fs::rename(jre, t.root() / "elsewhere");
         fs::create_directory_symlink(t.root() / "elsewhere", jre);
       },
       "installed artifact link rejected"},
      {"symlinked launcher",
       [](const ProductTree& t) {
         fs::rename(t.root() / kClientLauncher, t.root() / "Client/real.exe");
         // The target is relative and resolves from the link's own folder, so it leads to the
         // moved launcher with unchanged content.
         fs::create_symlink("real.exe", t.root() / kClientLauncher);
       },
       "installed artifact link rejected"},
      {"manifest of 16385 bytes",
       [](const ProductTree& t) {
         const std::string text = t.manifest_text();
         // Pads to one byte over the limit with spaces that JSON would ignore, so size is the sole
         // reason for refusal. The same padding to the exact limit verifies in the test above.
         t.write_manifest(text + std::string(kArtifactManifestMaxBytes + 1 - text.size(), ' '));
       },
       "renderer artifact manifest size rejected"},
      {"empty manifest", [](const ProductTree& t) { t.write_manifest(""); },
       "renderer artifact manifest size rejected"},
      {"manifest is a folder",
       [](const ProductTree& t) {
         fs::remove(t.root() / kArtifactManifest);
         fs::create_directory(t.root() / kArtifactManifest);
       },
       "renderer artifact manifest size rejected"},
      {"upper-case digest",
       [&](const ProductTree& t) { t.write_manifest(t.manifest_text(upper(good_jar))); },
       "renderer artifact manifest is invalid"},
      {"short digest",
       [&](const ProductTree& t) { t.write_manifest(t.manifest_text(good_jar.substr(1))); },
       "renderer artifact manifest is invalid"},
      {"schema version 2",
       [](const ProductTree& t) {
         std::string text = t.manifest_text();
         // The first ":1," belongs to the schema version, which manifest_text writes at the very
         // start.
         text.replace(text.find(":1,"), 3, ":2,");
         t.write_manifest(text);
       },
       "renderer artifact manifest is invalid"},
      {"additional member",
       [](const ProductTree& t) {
         std::string text = t.manifest_text();
         // Drops the closing brace, then adds the new member and a brace of its own.
         t.write_manifest(text.substr(0, text.size() - 1) + R"(,"extra":1})");
       },
       "renderer artifact manifest schema rejected"},
      {"missing member",
       [](const ProductTree& t) {
         std::string text = t.manifest_text();
         t.write_manifest(text.substr(0, text.find(",\"client_runtime_sha256\"")) + "}");
       },
       "renderer artifact manifest schema rejected"},
      {"member given twice",
       [](const ProductTree& t) {
         std::string text = t.manifest_text();
         t.write_manifest(text.substr(0, text.size() - 1) + R"(,"schema_version":1})");
       },
       "renderer artifact manifest JSON rejected"},
      {"byte order mark",
       [](const ProductTree& t) { t.write_manifest("\xEF\xBB\xBF" + t.manifest_text()); },
       "renderer artifact manifest JSON rejected"},
      {"invalid UTF-8", [](const ProductTree& t) { t.write_manifest("{\"a\xff\":1}"); },
       "renderer artifact manifest read failed"},
      {"missing jar, before the manifest is read",
       [](const ProductTree& t) {
         fs::remove(t.root() / kRendererJar);
         // Two faults at once: the error about the jar proves that artifacts are looked up before
         // the manifest is parsed.
         t.write_manifest("not even JSON");
       },
       "installed artifact metadata is unavailable"},
      {"jar is a folder",
       [](const ProductTree& t) {
         fs::remove(t.root() / kRendererJar);
         fs::create_directory(t.root() / kRendererJar);
       },
       "installed artifact file type rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so that damage from one row can't reach the next.
    ProductTree tree;
    c.spoil(tree);
    EXPECT_EQ(error_of(verify_installation_at_root(tree.root())), c.error);
  }
}

// The root is two levels above the executable: the file name goes first, then its folder. An
// executable directly under "/" has a folder but no level above it, and "/" itself has no folder
// to take, hence the two different texts. An error from looking up the path is replaced by a
// general one, so "no /proc" doesn't appear.
TEST(RendererArtifacts, ProductRootIsTheParentOfTheExecutablesFolder) {
  auto root_of = [](Result<fs::path> executable) {
    auto root = product_root_of_executable(executable);
    return root ? root->string() : root.error();
  };
  EXPECT_EQ(root_of(fs::path("/opt/Tessaryn/service/tessaryn-vpn-service.exe")), "/opt/Tessaryn");
  EXPECT_EQ(root_of(fs::path("/service/tessaryn-vpn-service.exe")), "/");
  EXPECT_EQ(root_of(fs::path("/tessaryn-vpn-service.exe")),
            "product installation root is unavailable");
  EXPECT_EQ(root_of(fs::path("/")), "service executable directory is unavailable");
  EXPECT_EQ(root_of(fail("no /proc")), "service executable path is unavailable");
}

TEST(RendererArtifacts, RootMustBeAnAbsoluteFolderThatIsNoLink) {
  ProductTree tree;
  EXPECT_EQ(error_of(verify_installation_at_root("relative/product")),
            "product installation root rejected");
  EXPECT_EQ(error_of(verify_installation_at_root(tree.root() / "missing")),
            "product installation root rejected");
  // The link lies beside the product folder and leads to a valid tree, yet it is refused with the
  // link error and not with the root error used for relative or missing paths.
  const fs::path link = tree.root().parent_path() / "product-link";
  fs::create_directory_symlink(tree.root(), link);
  EXPECT_EQ(error_of(verify_installation_at_root(link)), "installed artifact link rejected");
}

TEST(RendererArtifacts, OtherReparsePointsAreRefused) {
  ProductTree tree;
  // Reports the chosen folder as a reparse point that isn't a symbolic link, while the folder on
  // disk stays ordinary. It lies on the way to the Java executable, which shows that folders
  // between the root and an artifact are checked too.
  testing::FakePathMetadata reader;
  reader.present(tree.root() / "runtime/renderer/jre/bin",
                 testing::FakePathMetadata::Presented::kPlainReparsePoint);
  EXPECT_EQ(error_of(verify_installation_at_root(tree.root(), reader)),
            "installed artifact reparse point rejected");
}

TEST(RendererArtifacts, ArtifactPathsStayBelowTheRoot) {
  ProductTree tree;
  const fs::path& root = tree.root();
  struct Case {
    fs::path path;
    const char* error;
  };
  // Paths are compared by component, not as text: the root with an "x" appended shares the root's
  // characters but is a different folder. Dot components are refused even where they lead back to
  // a file below the root, and a trailing slash is refused because it leaves an empty last
  // component. The root itself is accepted.
  const Case cases[] = {
      {root, ""},
      {root / kClientLauncher, ""},
      {root.parent_path() / "other/Client/Tessaryn.exe", "artifact path escaped product root"},
      {root.string() + "x/Client/Tessaryn.exe", "artifact path escaped product root"},
      {"Client/Tessaryn.exe", "artifact path escaped product root"},
      {root / "Client/../Client/Tessaryn.exe", "artifact path component rejected"},
      {root / "Client/./Tessaryn.exe", "artifact path component rejected"},
      {root.string() + "/Client/", "artifact path component rejected"},
      {root / "Client/Missing.exe", "installed artifact metadata is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto checked = check_artifact_path(root, c.path);
    EXPECT_EQ(checked ? "" : checked.error(), std::string(c.error));
  }
}

class PipeCallerCheck : public ::testing::Test {
 protected:
  // Pipe callers are judged against an installation that has already been verified. The fatal
  // assertion keeps the test body from running with an `installation_` that was never filled in.
  void SetUp() override {
    auto verified = verify_installation_at_root(tree_.root());
    ASSERT_TRUE(verified) << verified.error();
    installation_ = *verified;
  }
  // `image` is the path the caller is said to run from, and `running` is the file actually opened
  // for hashing. Taking them separately lets a test make the two disagree. The descriptor stays
  // open until the check has returned.
  std::string check(const fs::path& image, const fs::path& running) {
    platform::UniqueFd fd(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = check_pipe_caller_executable(installation_, image.native(), fd.get());
    return checked ? "accepted" : checked.error();
  }

  ProductTree tree_;
  RendererInstallation installation_;
};

// Being part of the installation is not enough: the client runtime is listed in the manifest and
// still refused as a caller. The copy under "client/" has the launcher's exact content, so it is
// the path that fails, not the hash. In the last check the upper-case root differs at least in
// "product", so the path no longer lies below the root.
TEST_F(PipeCallerCheck, OnlyTheInstalledLauncherImagePasses) {
  const fs::path launcher = tree_.root() / kClientLauncher;
  EXPECT_EQ(check(launcher, launcher), "accepted");
  EXPECT_EQ(check(tree_.root() / kClientRuntime, tree_.root() / kClientRuntime),
            "named-pipe caller executable path rejected");
  // File names are case-sensitive here: another spelling is another file.
  write_file(tree_.root() / "client/tessaryn.exe", "client launcher");
  EXPECT_EQ(check(tree_.root() / "client/tessaryn.exe", tree_.root() / "client/tessaryn.exe"),
            "named-pipe caller executable path rejected");
  EXPECT_EQ(check(upper(tree_.root().string()) + "/Client/Tessaryn.exe", launcher),
            "artifact path escaped product root");
}

// The path is correct in both checks, so the refusal must come from hashing the open descriptor
// against the digest taken when the installation was verified. The second check opens the launcher
// again after its content was replaced, which shows that an earlier successful verification
// doesn't carry over to a changed file.
TEST_F(PipeCallerCheck, TheRunningImageIsHashedNotTheFileAtThePath) {
  const fs::path launcher = tree_.root() / kClientLauncher;
  // A process whose image is some other program, at the launcher's path.
  write_file(tree_.root() / "impostor", "impostor");
  EXPECT_EQ(check(launcher, tree_.root() / "impostor"), "installed artifact hash rejected");
  // The launcher changed after start-up: its next check fails.
  write_file(launcher, "client launcher, modified");
  EXPECT_EQ(check(launcher, launcher), "installed artifact hash rejected");
}

}  // namespace
}  // namespace tessaryn::runtime
