// The fuzz targets built with the normal compiler: every file of every corpus (the seeds and
// every input that ever failed) runs once through its target, so `make test` replays them all on
// each change. A crash, sanitizer report or hang here is a reader fault found again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace quarvane_fuzz {

namespace {

std::map<std::string, Target>& registry() {
    static std::map<std::string, Target> targets;
    return targets;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool register_target(const char* name, Target target) {
    registry()[name] = target;
    return true;
}

}  // namespace quarvane_fuzz

namespace {

namespace fs = std::filesystem;

// Readers that take a path write their input into a scratch folder, made here inside a folder
// of the test's own and removed with it.
class ScratchFolder : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarvane-fuzz-replay-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
};

const auto* const scratch = ::testing::AddGlobalTestEnvironment(new ScratchFolder);

const fs::path corpus_root = QUARVANE_FUZZ_CORPUS;

TEST(FuzzCorpus, EveryTargetHasSeedsAndEveryCorpusATarget) {
    const auto& targets = quarvane_fuzz::registry();
    ASSERT_FALSE(targets.empty());
    for (const auto& [name, target] : targets) {
        const fs::path folder = corpus_root / name;
        ASSERT_TRUE(fs::is_directory(folder)) << name;
        EXPECT_FALSE(fs::is_empty(folder)) << name;
    }
    for (const auto& entry : fs::directory_iterator(corpus_root))
        if (entry.is_directory()) EXPECT_TRUE(targets.count(entry.path().filename().string())) << entry.path();
}

TEST(FuzzCorpus, EveryCorpusFileReplaysCleanly) {
    std::size_t replayed = 0;
    for (const auto& [name, target] : quarvane_fuzz::registry()) {
        const fs::path folder = corpus_root / name;
        if (!fs::is_directory(folder)) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.string());
            const std::vector<std::uint8_t> bytes = quarvane_fuzz::file_bytes(file);
            EXPECT_EQ(target(bytes.data(), bytes.size()), 0);
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0u);
}

}  // namespace
