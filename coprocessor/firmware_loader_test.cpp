/*
 * Tests the configuration parser and the selection-path search on their own, then the whole loader
 * against a simulated device. The parser and path tests are mostly tables whose rows pair an input
 * with the expected result and the exact log texts. The fixture gives each test a fresh device
 * tree and a simulation built on that tree's options, so a load is checked from several sides: the
 * return value, the recorded version, the selection file and the image the simulation says is
 * running. Failures are provoked by removing, renaming or linking files of the tree. Log texts are
 * largely compared word for word, so rewording a loader message means changing it here too.
 */
#include "coprocessor/firmware_loader.h"

#include <android-base/file.h>
#include <android-base/parseint.h>
#include <android-base/strings.h>
#include <host/descriptors.h>
#include <host/log_capture.h>
#include <host/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "sim/coprocessor/device_tree.h"
#include "sim/coprocessor/simulated_coprocessor.h"

namespace nimbra {
namespace pelorin {
namespace {

using namespace std::string_literals;
using android::base::LogSeverity;
using Map = std::map<int, FirmwareVersion>;

// Keeps the order in which the records were logged. Comparing the whole result with a list
// therefore also proves that nothing else was logged at that severity.
std::vector<std::string> TextsAt(const host::ScopedLogCapture& capture, LogSeverity severity) {
  std::vector<std::string> texts;
  for (const host::LogRecord& record : capture.Records()) {
    if (record.severity == severity) texts.push_back(record.text);
  }
  return texts;
}

// Renders a map for failure messages, because FirmwareVersion has no stream operator. A map
// holding key 1 with name a and version 5 becomes "1: (a, 5) ".
std::string Describe(const Map& map) {
  std::string text;
  for (const auto& [key, firmware] : map) {
    text += std::to_string(key) + ": (" + firmware.name + ", " + std::to_string(firmware.version) + ") ";
  }
  return text;
}

// Uses EXPECT because the ASSERT macros need a void function. An unreadable file marks the test as
// failed, and the caller goes on with whatever content holds.
std::string ReadFile(const std::string& path) {
  std::string content;
  EXPECT_TRUE(android::base::ReadFileToString(path, &content)) << path;
  return content;
}

// ---------------------------------------------------------------------------------------------
// The configuration parser

TEST(ParseConfigTest, Table) {
  struct Case {
    const char* label;
    // A std::string rather than a C string, so that a row can hold NUL bytes. The row that does so
    // carries the s suffix, without which its text would end at the first NUL. It also splits its
    // literal after \xfe, since the digit that follows would otherwise be read as part of the
    // hexadecimal escape.
    std::string config;
    Map expected;
    // Every ERROR text of the row in order; an empty list means that none may be logged.
    std::vector<std::string> errors;
  };
  // The rejected version text follows this prefix after trimming, so the rows with an empty
  // version expect the bare prefix.
  const std::string kBadVersion = "Failed to parse firmware version number to int: ";
  // Each group takes as much as it can. In "12: [x, 1]" the key is the first digit, 1, and the 2
  // is swallowed with the text before the bracket. In "1: [a, 1] 2: [b, 2]" key 1 runs on to the
  // last bracket and gets b and 2. In "1: [a, [b, 2], 3]" the name starts after the last opening
  // bracket and ends at the last comma, giving "b, 2]" with version 3. Versions must fit 32 bits,
  // so 4294967295 passes and 4294967296 is rejected; 010 is decimal ten, not octal eight.
  const Case kCases[] = {
      {"hex and decimal", "1: [fw_a, 0x10]\n2: [fw_b, 32]\n", {{1, {"fw_a", 16}}, {2, {"fw_b", 32}}}, {}},
      {"yaml and comments around the entries",
       "# face firmware 2020\nembedding_versions:\n  3: [fw_c, 0x3]  # the current model\nother: 1\n",
       {{3, {"fw_c", 3}}},
       {}},
      {"negative version", "3: [fw_c, -5]", {}, {kBadVersion + "-5"}},
      {"version with a plus sign", "3: [fw_c, +5]", {}, {kBadVersion + "+5"}},
      {"hexadecimal version with a plus sign", "3: [fw_c, +0x5]", {}, {kBadVersion + "+0x5"}},
      {"trailing characters", "4: [fw_d, 12abc]", {}, {kBadVersion + "12abc"}},
      {"empty version", "1: [fw, ]\n2: [fw,\t ]", {}, {kBadVersion, kBadVersion}},
      {"key is one digit", "12: [x, 1]", {{1, {"x", 1}}}, {}},
      {"empty", "", {}, {}},
      {"digit only inside the brackets", "[fw, 5]\nname: [a1, 5]\n", {}, {}},
      {"missing comma, bracket or closing bracket", "1: [fw 5]\n2: fw, 5]\n3: [fw, 5\n4: fw 5\n", {}, {}},
      {"an entry does not span line ends", "1: [fw,\n 5]\n2: [fw,\r 5]\n", {}, {}},
      {"carriage-return line ends", "1: [fw_a, 5]\r\n2: [fw_b, 6]\r\n", {{1, {"fw_a", 5}}, {2, {"fw_b", 6}}}, {}},
      {"version bounds and bases",
       "1: [a, 4294967295]\n2: [b, 0xFFFFFFFF]\n3: [c, 4294967296]\n4: [d, 0x100000000]\n"
       "5: [e, 0x]\n6: [f, 0X1f]\n7: [g, 010]\n8: [h, 99999999999999999999]\n9: [i, 0x-1]\n",
       {{1, {"a", 4294967295u}}, {2, {"b", 4294967295u}}, {6, {"f", 31}}, {7, {"g", 10}}},
       {kBadVersion + "4294967296", kBadVersion + "0x100000000", kBadVersion + "0x",
        kBadVersion + "99999999999999999999", kBadVersion + "0x-1"}},
      {"a later entry replaces an earlier one", "1: [old, 1]\n1: [new, 2]\n", {{1, {"new", 2}}}, {}},
      {"a rejected entry keeps the earlier one", "1: [old, 1]\n1: [new, x]\n", {{1, {"old", 1}}}, {kBadVersion + "x"}},
      {"two entries on one line: greedy groups", "1: [a, 1] 2: [b, 2]", {{1, {"b", 2}}}, {}},
      {"nested brackets: greedy groups", "1: [a, [b, 2], 3]", {{1, {"b, 2]", 3}}}, {}},
      {"white space trimmed", "\t5 :\t[  fw e5 \t,\t 0x5 ]", {{5, {"fw e5", 5}}}, {}},
      {"empty name", "6: [, 6]", {{6, {"", 6}}}, {}},
      {"NUL and other bytes", "\xff\xfe" "1: [a\0b, 5]\n2: [c, 5\0]\n3: [\x80, 7]"s,
       {{1, {"a\0b"s, 5}}, {3, {"\x80", 7}}},
       {kBadVersion + "5\0"s}},
  };
  for (const Case& c : kCases) {
    // A new capture for each row keeps the errors of one row out of the comparison of the next.
    host::ScopedLogCapture capture;
    const Map map = ParseConfigToEmbeddingVersionMap(c.config);
    EXPECT_EQ(map, c.expected) << c.label << ": got " << Describe(map);
    EXPECT_EQ(TextsAt(capture, android::base::ERROR), c.errors) << c.label;
  }
}

// Each accepted entry is logged once at INFO with its version in hexadecimal, whatever base the
// configuration used: the decimal 32 appears as 0x20.
TEST(ParseConfigTest, MappingLogLines) {
  host::ScopedLogCapture capture;
  ParseConfigToEmbeddingVersionMap("1: [fw_a, 0x10]\n2: [fw_b, 32]\n");
  EXPECT_EQ(TextsAt(capture, android::base::INFO),
            (std::vector<std::string>{
                "Embedding version to firmware name and version mapping [1: (fw_a, 0x10)]",
                "Embedding version to firmware name and version mapping [2: (fw_b, 0x20)]"}));
  // Goes over the records of all severities, so that a message logged under another tag would be
  // noticed as well.
  for (const host::LogRecord& record : capture.Records()) EXPECT_EQ(record.tag, "npl");
}

// Lines far longer than any real configuration, and shapes that make a backtracking matcher
// work hard, still parse (the configuration is outside input).
TEST(ParseConfigTest, LongLines) {
  // A name of 1,048,576 characters. A matcher that recursed once per character could run out of
  // stack here, so the parser has to get through it without deep recursion.
  const std::string long_name(1 << 20, 'a');
  Map map = ParseConfigToEmbeddingVersionMap("1: [" + long_name + ", 5]\n2: [b, 6]\n");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[1].name, long_name);
  EXPECT_EQ(map[2], (FirmwareVersion{"b", 6}));

  // Builds one line of 400,004 characters: the 7, then 200,000 pairs of bracket and comma, then "
  // 9]". The greedy rule settles on the last bracket and the last comma, which leaves an empty
  // name between them and 9 as the version. A matcher that tried every pairing of bracket and
  // comma would take far too long.
  std::string brackets = "7";
  for (int i = 0; i < 200000; ++i) brackets += "[,";
  brackets += " 9]";
  map = ParseConfigToEmbeddingVersionMap(brackets);
  EXPECT_EQ(map, (Map{{7, {"", 9}}}));
}

// The entries are those of the pattern "(\d).*\[(.*),(.*)\]" searched repeatedly. On short random
// texts the parser must agree with the library's matcher exactly.
TEST(ParseConfigTest, AgreesWithTheRegularExpression) {
  // In this grammar the dot matches neither a line feed nor a carriage return, so both end an
  // entry, as the parser table also expects. NUL is an ordinary character to it and may stand
  // inside a name.
  const std::regex pattern(R"((\d).*\[(.*),(.*)\])", std::regex::ECMAScript);
  // Line ends and NUL rarer than the rest, so that most texts hold a few candidate lines.
  const std::string alphabet = "17 a[,]:\t\n\r"s + '\0';
  // One weight for each of the twelve alphabet characters, in the same order, so the two lists
  // must change together. The weights add up to 34: a '1' comes up 4 times in 34, the colon 2
  // times and a line feed once.
  std::discrete_distribution<size_t> pick({4, 4, 4, 4, 4, 4, 4, 2, 1, 1, 1, 1});
  // The fixed seed makes a failing text come up again when the test is rerun with the same
  // library.
  std::mt19937 random(20200427);
  std::uniform_int_distribution<size_t> length(0, 40);
  size_t total_entries = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = length(random); n > 0; --n) text += alphabet[pick(random)];

    Map expected;
    size_t entries = 0;
    std::smatch match;
    // Each search goes on where the last match ended. The closing bracket is matched greedily, so
    // none is left on that line and a line yields at most one entry. A match is never empty, so
    // the loop always advances and ends.
    for (auto from = text.cbegin(); std::regex_search(from, text.cend(), match, pattern);
         from = match[0].second) {
      // Counts accepted and rejected entries alike, to be compared with the number of log lines
      // below.
      ++entries;
      const std::string version_text = android::base::Trim(match[3].str());
      uint32_t version = 0;
      // Only decimal digits occur, so the platform parser is a fair judge once NUL is excluded.
      if (version_text.find('\0') == std::string::npos &&
          android::base::ParseUint(version_text, &version)) {
        // The assignment overwrites, so the last valid entry for a digit wins. An entry that fails
        // to parse never gets here and leaves the earlier one in place.
        expected[match[1].str()[0] - '0'] = {android::base::Trim(match[2].str()), version};
      }
    }
    total_entries += entries;

    host::ScopedLogCapture capture;
    const Map map = ParseConfigToEmbeddingVersionMap(text);
    // ASSERT stops at the first differing text, and the message shows that text together with the
    // map the parser made of it.
    ASSERT_EQ(map, expected) << "text: \"" << text << "\" got " << Describe(map);
    // Every entry must produce exactly one of the two messages. This catches a dropped or doubled
    // entry that the map cannot show, for example when two entries share a key.
    ASSERT_EQ(capture.Count("Embedding version to firmware name and version mapping") +
                  capture.Count("Failed to parse firmware version number to int"),
              entries)
        << "text: \"" << text << "\"";
  }
  EXPECT_GT(total_entries, 1000u);  // the texts did exercise the matcher
}

// ---------------------------------------------------------------------------------------------
// Selection files

TEST(FirmwareSelectionPathTest, Table) {
  // The directories and files are created in an empty temporary directory before the search runs
  // on it.
  struct Case {
    const char* label;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::string expected_entry;  // empty: none found
  };
  // The whole entry name has to match. The near misses lack the digits, have a letter after them,
  // have a letter in front, or put a sign before the digit.
  const Case kCases[] = {
      {"one subsystem among other entries", {"power", "subsys3"}, {"uevent"}, "subsys3"},
      {"several digits", {"subsys12"}, {}, "subsys12"},
      {"near misses", {"subsys", "subsys3a", "asubsys3", "subsys-1"}, {"uevent"}, ""},
      {"empty directory", {}, {}, ""},
  };
  for (const Case& c : kCases) {
    host::TemporaryDirectory dir("fw_select");
    for (const std::string& name : c.directories) ASSERT_EQ(mkdir(dir.File(name).c_str(), 0755), 0);
    for (const std::string& name : c.files) ASSERT_TRUE(android::base::WriteStringToFile("", dir.File(name)));

    host::ScopedLogCapture capture;
    const std::string path = FirmwareLoader::GetFirmwareSelectionPath(dir.path());
    if (c.expected_entry.empty()) {
      EXPECT_EQ(path, "") << c.label;
      EXPECT_EQ(TextsAt(capture, android::base::ERROR),
                std::vector<std::string>{"Unable to find firmware selection path at " + dir.path()})
          << c.label;
    } else {
      // No row creates a firmware_name file, so the search builds this path from the directory
      // entry alone. That the file exists is required only when a loader is created.
      const std::string expected = dir.path() + "/" + c.expected_entry + "/firmware_name";
      EXPECT_EQ(path, expected) << c.label;
      EXPECT_EQ(TextsAt(capture, android::base::DEBUG),
                std::vector<std::string>{"FirmwareLoader found fimware selection path: " + expected})
          << c.label;
    }
  }
}

// A directory that cannot be opened gives two errors, the cause first and then the general one. A
// directory that opens but holds no match gives only the second, as in the table above.
TEST(FirmwareSelectionPathTest, MissingDirectory) {
  host::TemporaryDirectory dir("fw_select");
  const std::string missing = dir.File("absent");
  host::ScopedLogCapture capture;
  EXPECT_EQ(FirmwareLoader::GetFirmwareSelectionPath(missing), "");
  EXPECT_EQ(TextsAt(capture, android::base::ERROR),
            (std::vector<std::string>{"Unable to open directory: " + missing,
                                      "Unable to find firmware selection path at " + missing}));
}

// ---------------------------------------------------------------------------------------------
// The loader against the simulated device

class FirmwareLoaderTest : public ::testing::Test {
 protected:
  // The tree comes first because the simulation is built from its options. When the ASSERT fails,
  // GoogleTest skips the test body, so no test runs with a null tree.
  void SetUp() override {
    tree_ = host::CoprocessorDeviceTree::Create();
    ASSERT_NE(tree_, nullptr);
    sim_ = std::make_unique<host::SimulatedCoprocessor>(tree_->Options());
  }

  FirmwareLoaderOptions Options() const { return tree_->LoaderOptions(); }
  // Returns a value and so can only use EXPECT; callers must assert that the result is not null
  // before they use it.
  std::unique_ptr<FirmwareLoader> Create() {
    auto loader = FirmwareLoader::CreateFirmwareLoader(Options());
    EXPECT_NE(loader, nullptr);
    return loader;
  }
  // The name of the firmware the simulation says answers now; "" when none runs.
  std::string Running() const {
    const std::optional<host::FirmwareImage> image = sim_->RunningFirmware();
    return image.has_value() ? image->name : "";
  }

  // Declared before the simulation. Members are destroyed in reverse order, so the simulation goes
  // away while the tree it was built from still exists.
  std::unique_ptr<host::CoprocessorDeviceTree> tree_;
  std::unique_ptr<host::SimulatedCoprocessor> sim_;
};

const std::optional<FirmwareVersion> kNone;
// Name and version must both equal what the tree's configuration gives for embedding version 1,
// because records are compared on both. The version is 65541 in decimal, the form the loader's
// selection message uses.
const FirmwareVersion kE1{"pelorin_fw_e1", 0x00010005u};
const FirmwareVersion kE2{"pelorin_fw_e2", 0x00020003u};

TEST_F(FirmwareLoaderTest, CreatesFromTheDeviceTree) {
  host::ScopedLogCapture capture;
  auto loader = Create();
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->GetMaxEmbeddingVersion(), 2);
  // Covers both configured versions, the neighbours on either side, and -1, the value
  // GetMaxEmbeddingVersion returns before Initialize.
  for (const auto& [version, valid] : {std::pair{1, true}, {2, true}, {0, false}, {3, false}, {-1, false}}) {
    EXPECT_EQ(loader->EmbeddingVersionIsValid(version), valid) << version;
  }
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
  EXPECT_TRUE(capture.Contains("FirmwareLoader found fimware selection path: " + tree_->PrimarySelectionPath()));
  EXPECT_TRUE(capture.Contains("FirmwareLoader found fimware selection path: " + tree_->SecondarySelectionPath()));
  // Creating a loader only finds the paths and reads the map; no firmware runs until a load.
  EXPECT_EQ(Running(), "");
}

TEST_F(FirmwareLoaderTest, VersionChoice) {
  struct Case {
    const char* label;
    // A function and not a number, because the largest version is known only once the loader
    // exists.
    std::function<int(const FirmwareLoader&)> version;
    bool loads;
    // Also gives the expected running image and the content of the selection file. With no record,
    // nothing may run and the file must still be empty.
    std::optional<FirmwareVersion> record;
  };
  const Case kCases[] = {
      {"latest embedding version", [](const FirmwareLoader& l) { return l.GetMaxEmbeddingVersion(); }, true, kE2},
      {"a given version", [](const FirmwareLoader&) { return 1; }, true, kE1},
      {"an unknown version", [](const FirmwareLoader&) { return 7; }, false, kNone},
  };
  for (const Case& c : kCases) {
    auto loader = Create();
    ASSERT_NE(loader, nullptr);
    const int version = c.version(*loader);
    // Starts after creation, so only messages of the load itself are compared.
    host::ScopedLogCapture capture;
    EXPECT_EQ(loader->LoadPrimary(version), c.loads) << c.label;
    EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), c.record) << c.label;
    EXPECT_EQ(Running(), c.record ? c.record->name : "") << c.label;
    // Exactly the name, no line end.
    EXPECT_EQ(ReadFile(tree_->PrimarySelectionPath()), c.record ? c.record->name : "") << c.label;
    if (!c.loads) {
      EXPECT_EQ(TextsAt(capture, android::base::ERROR),
                std::vector<std::string>{"No firmware found for embedding version: 7"});
    }
    loader.reset();
    EXPECT_EQ(Running(), "") << c.label << ": destroying the loader stops the firmware";
    // Empties the selection file for the next row. The row with the unknown version expects to
    // find it empty, which would not hold if the name from the row before were still there.
    ASSERT_TRUE(android::base::WriteStringToFile("", tree_->PrimarySelectionPath()));
  }
}

// Follows the records through a full cycle: loading 1 and then 2 stacks e1 below e2, unloading the
// secondary brings e1 back to the top, and unloading the primary leaves none. The record and the
// running image must agree after each step.
TEST_F(FirmwareLoaderTest, PrimaryAndSecondaryLifecycle) {
  auto loader = Create();
  ASSERT_NE(loader, nullptr);

  host::ScopedLogCapture capture;
  ASSERT_TRUE(loader->LoadPrimary(1));
  EXPECT_TRUE(capture.Contains("Choosing pelorin firmware to load. Name: pelorin_fw_e1, Version: 65541, "
                               "Firmware selection path: " + tree_->PrimarySelectionPath()));
  EXPECT_EQ(Running(), kE1.name);
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE1);

  ASSERT_TRUE(loader->LoadSecondary(2));
  EXPECT_EQ(ReadFile(tree_->SecondarySelectionPath()), kE2.name);
  EXPECT_EQ(Running(), kE2.name);
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE2);

  EXPECT_TRUE(loader->UnloadSecondary());
  EXPECT_EQ(Running(), kE1.name);
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE1);

  EXPECT_TRUE(loader->UnloadPrimary());
  EXPECT_EQ(Running(), "");
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);

  // The next bring-up boots afresh, here with the other firmware.
  ASSERT_TRUE(loader->LoadPrimary(2));
  EXPECT_EQ(Running(), kE2.name);
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE2);
  // The capture has been open since before the first load, so this covers the whole cycle.
  EXPECT_EQ(TextsAt(capture, android::base::ERROR), std::vector<std::string>{});
}

TEST_F(FirmwareLoaderTest, UnloadPrimaryWhileSecondaryRunsUnloadsBoth) {
  auto loader = Create();
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(loader->LoadPrimary(1));
  ASSERT_TRUE(loader->LoadSecondary(2));

  host::ScopedLogCapture capture;
  // Unloading in the wrong order gives a warning but still succeeds, and it takes both records
  // away.
  EXPECT_TRUE(loader->UnloadPrimary());
  EXPECT_EQ(TextsAt(capture, android::base::WARNING),
            std::vector<std::string>{"Invalid attempt to unload primary firmware before unloading secondary!"});
  EXPECT_EQ(Running(), "");
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
  // Fails because the call above has already closed the secondary's descriptor.
  EXPECT_FALSE(loader->UnloadSecondary());

  // A second bring-up shows that neither descriptor was left open, since a load over an open one
  // is refused as already loaded.
  ASSERT_TRUE(loader->LoadPrimary(1));
  ASSERT_TRUE(loader->LoadSecondary(2));
  EXPECT_EQ(Running(), kE2.name);
}

TEST_F(FirmwareLoaderTest, LoadOrderIsEnforced) {
  auto loader = Create();
  ASSERT_NE(loader, nullptr);
  {
    host::ScopedLogCapture capture;
    EXPECT_FALSE(loader->LoadSecondary(2));
    EXPECT_EQ(TextsAt(capture, android::base::ERROR),
              std::vector<std::string>{"Invalid attempt to load secondary firmware before loading primary!"});
    // The order is checked before the selection file is touched, so a refused load cannot change
    // which image is selected.
    EXPECT_EQ(ReadFile(tree_->SecondarySelectionPath()), "") << "nothing is written";
    EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
  }
  ASSERT_TRUE(loader->LoadPrimary(1));
  // The first pass tries a second primary load, the second pass a second secondary load on top of
  // both.
  for (const bool primary : {true, false}) {
    if (!primary) {
      ASSERT_TRUE(loader->LoadSecondary(2));
    }
    host::ScopedLogCapture capture;
    // Asks for the other version than the one loaded. Had the refused call still written its
    // selection, the file would now hold a different name.
    EXPECT_FALSE(primary ? loader->LoadPrimary(2) : loader->LoadSecondary(1));
    EXPECT_EQ(TextsAt(capture, android::base::ERROR),
              std::vector<std::string>{"Attempt to load firmware when it is already loaded!"});
    EXPECT_EQ(Running(), primary ? kE1.name : kE2.name);
    EXPECT_EQ(ReadFile(primary ? tree_->PrimarySelectionPath() : tree_->SecondarySelectionPath()),
              primary ? kE1.name : kE2.name);
  }
  // The refused loads pushed nothing: one unload each returns to the earlier record.
  EXPECT_TRUE(loader->UnloadSecondary());
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE1);
  EXPECT_TRUE(loader->UnloadPrimary());
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
}

TEST_F(FirmwareLoaderTest, UnloadingWhatWasNeverLoadedFailsInOrder) {
  auto loader = Create();
  ASSERT_NE(loader, nullptr);
  {
    host::ScopedLogCapture capture;
    EXPECT_FALSE(loader->UnloadSecondary());
    EXPECT_FALSE(loader->UnloadPrimary());
    // Two copies of the same text, one for each failed unload.
    EXPECT_EQ(TextsAt(capture, android::base::ERROR),
              std::vector<std::string>(2, "the file descriptor is not open"));
    EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
  }
  // The primary's record survives an unload of a secondary that never ran, so the version checks
  // of its workloads still see it.
  ASSERT_TRUE(loader->LoadPrimary(1));
  // The top record belongs to the primary here. Popping it without checking whose it is would
  // leave a running firmware with no recorded version.
  EXPECT_FALSE(loader->UnloadSecondary());
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE1);
  EXPECT_EQ(Running(), kE1.name);

  EXPECT_TRUE(loader->UnloadPrimary());
  EXPECT_FALSE(loader->UnloadPrimary());
  EXPECT_FALSE(loader->UnloadSecondary());
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);

  // A loader that was never initialised has nothing to unload either.
  FirmwareLoader empty(Options());
  EXPECT_FALSE(empty.UnloadPrimary());
  EXPECT_FALSE(empty.UnloadSecondary());
  // Without Initialize the map is empty, so even a version that the configuration does contain is
  // unknown.
  EXPECT_FALSE(empty.LoadPrimary(1));
}

TEST_F(FirmwareLoaderTest, FailedSelectionWriteLeavesNothingLoaded) {
  auto loader = Create();
  ASSERT_NE(loader, nullptr);
  // A selection file replaced by a link is not followed.
  const std::string selection = tree_->PrimarySelectionPath();
  const std::string elsewhere = tree_->root() + "/elsewhere";
  ASSERT_TRUE(android::base::WriteStringToFile("untouched", elsewhere));
  ASSERT_EQ(unlink(selection.c_str()), 0);
  // The link points at a writable file, so a write that followed it would succeed and change that
  // file's content. ELOOP is the error for refusing to open the link itself.
  ASSERT_EQ(symlink(elsewhere.c_str(), selection.c_str()), 0);

  host::ScopedLogCapture capture;
  EXPECT_FALSE(loader->LoadPrimary(1));
  EXPECT_EQ(TextsAt(capture, android::base::ERROR),
            std::vector<std::string>{"Failed to select pelorin firmware version! Write failed to path: " +
                                     selection + ": " + strerror(ELOOP)});
  EXPECT_EQ(ReadFile(elsewhere), "untouched");
  // A failed write leaves no record, unlike a failed node open, which keeps one.
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
  EXPECT_EQ(Running(), "");
  EXPECT_FALSE(loader->LoadSecondary(2)) << "the primary node did not open";

  ASSERT_EQ(unlink(selection.c_str()), 0);
  ASSERT_TRUE(android::base::WriteStringToFile("", selection));
  // The same loader works again once the file is back, so the failed attempt left no state that
  // blocks a load.
  EXPECT_TRUE(loader->LoadPrimary(1));
  EXPECT_EQ(Running(), kE1.name);
}

// A selection whose node does not open stays recorded, so that the version checks compare against
// it, until the next selection of that subsystem takes its place or an unload drops it.
TEST_F(FirmwareLoaderTest, FailedPrimaryNodeOpen) {
  auto loader = Create();
  ASSERT_NE(loader, nullptr);
  const std::string node = tree_->PrimaryNodePath();
  // Only the node is removed. The selection file can still be written, so the load gets past the
  // selection and fails at the open with ENOENT.
  ASSERT_EQ(unlink(node.c_str()), 0);

  host::ScopedLogCapture capture;
  EXPECT_FALSE(loader->LoadPrimary(1));
  EXPECT_EQ(TextsAt(capture, android::base::ERROR),
            std::vector<std::string>{"failed to open " + node + ": " + strerror(ENOENT)});
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE1);
  EXPECT_EQ(Running(), "");
  // Refused although a record exists: what counts for the secondary is an open primary node, not a
  // recorded selection.
  EXPECT_FALSE(loader->LoadSecondary(2));

  // The release drops the record although the node never opened.
  EXPECT_FALSE(loader->UnloadPrimary());
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);

  // Failed bring-ups release nothing; the next one replaces their records.
  EXPECT_FALSE(loader->LoadPrimary(1));
  EXPECT_FALSE(loader->LoadPrimary(1));
  // An empty regular file serves as the node, since the load only needs the open to succeed.
  ASSERT_TRUE(android::base::WriteStringToFile("", node));
  ASSERT_TRUE(loader->LoadPrimary(2));
  EXPECT_EQ(Running(), kE2.name);
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE2);
  EXPECT_TRUE(loader->UnloadPrimary());
  // Shows that the failed loads did not pile up. Had each kept its own record, e1, e1 and e2 would
  // be stacked and one unload would leave e1 on top.
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
}

TEST_F(FirmwareLoaderTest, FailedSecondaryNodeOpen) {
  auto loader = Create();
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(loader->LoadPrimary(1));
  const std::string node = tree_->SecondaryNodePath();
  ASSERT_EQ(unlink(node.c_str()), 0);

  EXPECT_FALSE(loader->LoadSecondary(2));
  // The record and the running image differ here: e2 was selected last, but its node did not open,
  // so e1 still answers.
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE2);
  EXPECT_EQ(Running(), kE1.name);
  // Unloading the failed selection returns to the primary's record (and reports that no node was
  // open).
  {
    host::ScopedLogCapture capture;
    EXPECT_FALSE(loader->UnloadSecondary());
    EXPECT_EQ(TextsAt(capture, android::base::ERROR),
              std::vector<std::string>{"the file descriptor is not open"});
  }
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE1);

  // Failed attempts left in place are replaced by the next one, so one unload still suffices.
  EXPECT_FALSE(loader->LoadSecondary(2));
  EXPECT_FALSE(loader->LoadSecondary(2));
  ASSERT_TRUE(android::base::WriteStringToFile("", node));
  ASSERT_TRUE(loader->LoadSecondary(2));
  EXPECT_EQ(Running(), kE2.name);
  EXPECT_TRUE(loader->UnloadSecondary());
  // The two failed attempts and the successful one shared a single record above the primary's, so
  // one unload uncovers e1 again.
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kE1);
  EXPECT_EQ(Running(), kE1.name);

  // Unloading the primary drops a failed secondary selection with it.
  ASSERT_EQ(unlink(node.c_str()), 0);
  EXPECT_FALSE(loader->LoadSecondary(2));
  {
    host::ScopedLogCapture capture;
    // Succeeds and logs no error although the secondary node never opened. Its leftover record
    // must go as well, or e2 would still be reported with nothing running.
    EXPECT_TRUE(loader->UnloadPrimary());
    EXPECT_EQ(TextsAt(capture, android::base::ERROR), std::vector<std::string>{});
  }
  EXPECT_EQ(loader->GetCurrentlyLoadedFirmwareVersion(), kNone);
  EXPECT_EQ(Running(), "");
}

TEST_F(FirmwareLoaderTest, CreationFailures) {
  using Tree = host::CoprocessorDeviceTree;
  struct Case {
    const char* label;
    // Applied to a fresh tree before the loader is created, so each row breaks exactly one thing.
    std::function<void(const Tree&)> damage;
    // A function of the tree, because some messages contain paths that are known only once the
    // tree exists.
    std::function<std::vector<std::string>(const Tree&)> errors;  // each must be logged once
  };
  const std::string kNotFound = "Unable to find firmware loading subsystems!";
  const std::string kEmpty = "Failed to populate the embedding version to firmware name map.";
  const auto write_config = [](const std::string& text) {
    // Captures the text by value, because the returned function runs long after the parameter of
    // write_config is gone.
    return [text](const Tree& t) { ASSERT_TRUE(android::base::WriteStringToFile(text, t.ConfigPath())); };
  };
  const auto just = [](const std::string& error) {
    return [error](const Tree&) { return std::vector<std::string>{error}; };
  };
  // The rows also fix which stage reports a problem. A missing subsystem directory or entry gives
  // the message of the path search followed by the general one. A selection path whose file is
  // absent gives the general one alone, since the search itself does not look at the file.
  const Case kCases[] = {
      {"no configuration", [](const Tree& t) { ASSERT_EQ(unlink(t.ConfigPath().c_str()), 0); },
       just("Failed to read pelorin firmware config file!: "s + strerror(ENOENT))},
      {"configuration is a link",
       [](const Tree& t) {
         // The real file stays readable under its new name, so the failure comes from the link and
         // not from missing content.
         const std::string real = t.root() + "/real.yaml";
         ASSERT_EQ(rename(t.ConfigPath().c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(real.c_str(), t.ConfigPath().c_str()), 0);
       },
       just("Failed to read pelorin firmware config file!: "s + strerror(ELOOP))},
      {"empty configuration", write_config(""), just(kEmpty)},
      {"configuration without entries", write_config("# none\nembedding_versions: {}\n"), just(kEmpty)},
      {"configuration with rejected entries only", write_config("1: [fw, -1]\n"), just(kEmpty)},
      {"no primary subsystem directory",
       [](const Tree& t) {
         std::error_code ignored;
         ASSERT_GT(std::filesystem::remove_all(t.PrimarySysfsDirectory(), ignored), 0);
       },
       [&](const Tree& t) {
         return std::vector<std::string>{"Unable to open directory: " + t.PrimarySysfsDirectory(), kNotFound};
       }},
      {"no secondary subsystem entry",
       [](const Tree& t) {
         // Dropping the digit leaves a directory that opens but has no matching entry, which is a
         // different error path from the removed directory above.
         ASSERT_EQ(rename((t.SecondarySysfsDirectory() + "/subsys3").c_str(),
                          (t.SecondarySysfsDirectory() + "/subsys").c_str()),
                   0);
       },
       [&](const Tree& t) {
         return std::vector<std::string>{
             "Unable to find firmware selection path at " + t.SecondarySysfsDirectory(), kNotFound};
       }},
      {"no primary selection file",
       [](const Tree& t) { ASSERT_EQ(unlink(t.PrimarySelectionPath().c_str()), 0); }, just(kNotFound)},
  };
  for (const Case& c : kCases) {
    auto tree = Tree::Create();
    ASSERT_NE(tree, nullptr);
    // A failed ASSERT inside the function returns only from that function. The row still runs, but
    // the test is marked as failed.
    c.damage(*tree);
    host::ScopedLogCapture capture;
    EXPECT_EQ(FirmwareLoader::CreateFirmwareLoader(tree->LoaderOptions()), nullptr) << c.label;
    for (const std::string& error : c.errors(*tree)) {
      // Each expected text must appear exactly once; other messages are allowed beside it.
      EXPECT_EQ(capture.Count(error), 1u) << c.label << ": " << error;
    }
  }
}

TEST_F(FirmwareLoaderTest, InitializeOnceAndOnlyWhenComplete) {
  // Built with the constructor, because CreateFirmwareLoader hands out only loaders that are
  // already initialised.
  FirmwareLoader loader(Options());
  {
    host::ScopedLogCapture capture;
    EXPECT_EQ(loader.GetMaxEmbeddingVersion(), -1);
    EXPECT_EQ(TextsAt(capture, android::base::ERROR),
              std::vector<std::string>{"FirmwareLoader::GetMaxEmbeddingVersion called before "
                                       "FirmwareLoader::Initialize() completed."});
  }
  // A failed attempt keeps nothing, so a second attempt checks again rather than taking the
  // half-read configuration for a finished one.
  const std::string selection = tree_->SecondarySelectionPath();
  ASSERT_EQ(unlink(selection.c_str()), 0);
  EXPECT_FALSE(loader.Initialize());
  // Initialize returns true when it is already done, so a second false shows that the first
  // failure was not remembered as a success.
  EXPECT_FALSE(loader.Initialize());
  // Version 1 is in the configuration, so this fails if the map read by a failed attempt is kept.
  EXPECT_FALSE(loader.EmbeddingVersionIsValid(1));

  ASSERT_TRUE(android::base::WriteStringToFile("", selection));
  EXPECT_TRUE(loader.Initialize());
  EXPECT_EQ(loader.GetMaxEmbeddingVersion(), 2);

  // Once initialised the map stays as it was read.
  ASSERT_TRUE(android::base::WriteStringToFile("1: [only, 1]\n5: [later, 5]\n", tree_->ConfigPath()));
  host::ScopedLogCapture capture;
  EXPECT_TRUE(loader.Initialize());
  EXPECT_EQ(TextsAt(capture, android::base::VERBOSE),
            std::vector<std::string>{"Skipping FirmwareLoader::Initialize - already initialized"});
  // Reading the changed file again would raise the maximum to 5.
  EXPECT_EQ(loader.GetMaxEmbeddingVersion(), 2);
  EXPECT_FALSE(loader.EmbeddingVersionIsValid(5));
}

TEST_F(FirmwareLoaderTest, DescriptorsAreNotLeaked) {
  // Taken after SetUp, so descriptors held by the tree and the simulation are part of the
  // baseline.
  const size_t before = host::OpenDescriptorCount();
  {
    auto loader = Create();
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(host::OpenDescriptorCount(), before) << "nothing is held before a load";
    ASSERT_TRUE(loader->LoadPrimary(1));
    ASSERT_TRUE(loader->LoadSecondary(2));
    EXPECT_EQ(host::OpenDescriptorCount(), before + 2) << "one descriptor per running firmware";
    EXPECT_TRUE(loader->UnloadSecondary());
    EXPECT_TRUE(loader->UnloadPrimary());
    EXPECT_EQ(host::OpenDescriptorCount(), before);

    // Destroyed while both run.
    ASSERT_TRUE(loader->LoadPrimary(2));
    // Left loaded on purpose: the end of the scope destroys the loader, and the destructor has to
    // close both descriptors.
    ASSERT_TRUE(loader->LoadSecondary(1));
  }
  EXPECT_EQ(host::OpenDescriptorCount(), before);
  EXPECT_EQ(Running(), "");

  // Failures on every path that opens something.
  std::error_code ignored;
  ASSERT_GT(std::filesystem::remove_all(tree_->SecondarySysfsDirectory() + "/subsys3", ignored), 0);
  EXPECT_EQ(FirmwareLoader::CreateFirmwareLoader(Options()), nullptr);
  FirmwareLoaderOptions options = Options();
  // The secondary's subsystem entry is gone by now, so both sides use the primary's directory.
  // This lets creation succeed, so that the failing node open below can be reached.
  options.secondary_subsystem_directory = options.primary_subsystem_directory;
  {
    auto loader = FirmwareLoader::CreateFirmwareLoader(options);
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(unlink(tree_->PrimaryNodePath().c_str()), 0);
    EXPECT_FALSE(loader->LoadPrimary(1));
    // False because no node is open, and the count below must still be back at the baseline.
    EXPECT_FALSE(loader->UnloadPrimary());
  }
  EXPECT_EQ(host::OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace pelorin
}  // namespace nimbra
