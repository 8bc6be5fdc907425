// The discovery bridge's draft writer: file names, the confidence threshold, the
// folder and the crash-safe write, and drafts already pending review.
#include "serial_core/scale_manager/discovery_bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "discovery/pipeline.hpp"
#include "platform/path_join.hpp"
#include "platform/text.hpp"

namespace {

namespace bridge = serial_core::discovery_bridge;
using test_support::LogCapture;
using test_support::TempDir;
using Level = LogCapture::Level;

// Two stamps in the form the draft ids embed. A later scan of the same port gives an id that
// differs only in its stamp, which the pending-review tests rely on.
constexpr const char* kStamp = "2026_08_14T09_05_07";
constexpr const char* kLaterStamp = "2026_08_14T09_17_42";

// Concatenates `count` copies of the frame; a count of zero or less gives an empty capture.
std::string repeat(const std::string& frame, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

// The draft the pipeline proposes for a port repeating one frame.
discovery::SynthesizedDriver draft_of(const std::string& frame, const std::string& port,
                                      const std::string& stamp) {
  // Twenty copies give the pipeline enough frames to settle on a format. A failed discovery is
  // recorded with EXPECT, since ASSERT needs a void function, and a default draft is returned so
  // the caller can go on.
  auto draft = discovery::discover(repeat(frame, 20), port, stamp);
  EXPECT_TRUE(draft.has_value()) << frame;
  return draft.value_or(discovery::SynthesizedDriver{});
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder yield an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(platform::path_utf8(entry.path().filename()));
  }
  // Directory iteration order is unspecified, so names are sorted before comparing.
  std::sort(names.begin(), names.end());
  return names;
}

// Each character other than letters, digits, '.' and '_' becomes one '_'. A multi-byte UTF-8
// character becomes a single '_', not one per byte. A byte that starts no character is replaced by
// one '_' too, and an empty input stays empty.
TEST(DiscoveryBridgeFileName, SanitizesEachCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a b/d", "a_b_d"},
      {"x.y_z", "x.y_z"},
      {"auto.synth.COM3.2026_08_14T09_05_07", "auto.synth.COM3.2026_08_14T09_05_07"},
      {"a\\b:c*?\"<>|", "a_b_c______"},
      {"\xC3\xA9", "_"},  // two bytes, one character
      {"x\xE2\x82\xAC"
       "y",
       "x_y"},                    // three bytes
      {"\xF0\x9F\x98\x80", "_"},  // four bytes
      {"a\xFF"
       "b",
       "a_b"},  // a byte that starts no character
      {"-+~", "___"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bridge::sanitize_file_component(c.in), c.out);
  }
}

TEST(DiscoveryBridgeThreshold, WritesFromOneHalfUp) {
  struct Case {
    double confidence;
    bool written;
  };
  // Drafts at or above 0.5 are written and those below are refused; 0.0 covers the bottom of the
  // range.
  const Case cases[] = {{0.4999, false}, {0.5, true}, {0.8, true}, {0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confidence);
    // A fresh folder and log capture per case keep file counts and messages from one case out of
    // the next.
    TempDir dir;
    LogCapture log;
    // The definition holds only an id, which is enough for the threshold decision and the file
    // name.
    discovery::SynthesizedDriver draft{
        "auto.synth.COM3.2026_08_14T09_05_07", {{"id", "auto.synth.COM3.2026_08_14T09_05_07"}}, c.confidence};
    const auto path = bridge::persist_if_confident(draft, platform::path_utf8(dir.path()));
    EXPECT_EQ(path.has_value(), c.written);
    EXPECT_EQ(names_in(dir.path()).size(), c.written ? 1u : 0u);
    if (!c.written) {
      // A refusal logs exactly one Info line, with the confidence at three decimals and the
      // threshold at two.
      EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{fmt::format(
                                               "discovery_bridge: synth auto.synth.COM3.2026_08_14T09_05_07 "
                                               "confidence {:.3f} below threshold 0.50, not persisting",
                                               c.confidence)});
    }
  }
  // The exact text of the edge: 0.4999 prints as 0.500.
  LogCapture log;
  TempDir dir;
  (void)bridge::persist_if_confident({"auto.synth.X.1", {}, 0.4999}, platform::path_utf8(dir.path()));
  // The decision uses the unrounded value, so 0.4999 is refused even though its printed form would
  // pass the threshold.
  EXPECT_TRUE(log.has(Level::Info,
                      "discovery_bridge: synth auto.synth.X.1 confidence 0.500 below threshold 0.50, "
                      "not persisting"));
}

// The target is two levels below a fresh folder, so `persist_synth_driver` must create the missing
// folders. The file name is "_synth_" plus the draft id plus ".json", and the logged confidence
// 0.800 is what the pipeline assigns this frame.
TEST(DiscoveryBridgePersist, WritesThePrettyDocumentIntoANewFolder) {
  TempDir dir;
  LogCapture log;
  const auto draft = draft_of("GS 12.50 kg\r\n", "COM3", kStamp);
  const std::string folder = platform::path_utf8(dir.path() / "drivers" / "declarative");

  const auto written = bridge::persist_synth_driver(draft, folder);
  // On failure the result carries an error whose message is shown with the assertion.
  ASSERT_TRUE(written.ok()) << written.error().message;
  const std::string expected_path =
      platform::join_path(folder, "_synth_auto.synth.COM3.2026_08_14T09_05_07.json");
  EXPECT_EQ(written.value(), expected_path);
  // The text is the document alone, nothing after the closing brace, and no
  // temporary file is left beside it.
  EXPECT_EQ(test_support::read_file(platform::utf8_path(expected_path)), draft.definition.dump(2));
  EXPECT_EQ(names_in(platform::utf8_path(folder)),
            std::vector<std::string>{"_synth_auto.synth.COM3.2026_08_14T09_05_07.json"});
  EXPECT_TRUE(log.has(
      Level::Info, "discovery_bridge: persisted synth driver to " + expected_path + " (confidence 0.800)"));
}

// Four setups make the write fail. Each must return an error, log nothing and leave the temporary
// root's listing as it was. When the target folder exists, it must end up holding only `c.left`.
TEST(DiscoveryBridgePersist, FailuresWriteNothingAndLeaveNoTemporaryFile) {
  const auto draft = draft_of("GS 12.50 kg\r\n", "COM3", kStamp);
  const std::string file_name = "_synth_auto.synth.COM3.2026_08_14T09_05_07.json";
  struct Case {
    std::string name;
    // Prepares the folder below the temp folder; answers the folder text to write into.
    std::function<std::string(const std::filesystem::path&)> prepare;
    // What the folder holds afterwards, when it is one.
    std::vector<std::string> left = {};
  };
  const Case cases[] = {
      {"folder below an existing file",
       [](const std::filesystem::path& root) {
         // A plain file sits where a parent folder is needed, so creating "plain/declarative"
         // fails.
         test_support::write_file(root / "plain", "x");
         return platform::path_utf8(root / "plain" / "declarative");
       }},
      {"folder is a file",
       [](const std::filesystem::path& root) {
         // The folder path names a file, so nothing can be written inside it.
         test_support::write_file(root / "plain", "x");
         return platform::path_utf8(root / "plain");
       }},
      {"the target name is taken by a folder, so the rename fails",
       [&](const std::filesystem::path& root) {
         // A non-empty folder holds the final name, so the rename over it fails. Afterwards the
         // folder must list only that name, meaning the temporary file was removed.
         std::filesystem::create_directories(root / "d" / file_name / "inner");
         return platform::path_utf8(root / "d");
       },
       {file_name}},
      {"the temporary name is taken by an empty folder, which stays",
       [&](const std::filesystem::path& root) {
         // The temporary name is already an empty folder, so the temporary file cannot be created.
         // That folder is not the writer's own and must survive.
         std::filesystem::create_directories(root / "d" / (file_name + ".tmp"));
         return platform::path_utf8(root / "d");
       },
       {file_name + ".tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = c.prepare(dir.path());
    // The listing is taken after `prepare`, so only changes made by the write itself show up.
    const auto before = names_in(dir.path());
    LogCapture log;
    const auto written = bridge::persist_synth_driver(draft, folder);
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(names_in(dir.path()), before);
    // Only a target that exists as a folder can be listed; in the file cases there is nothing to
    // compare.
    if (std::filesystem::is_directory(platform::utf8_path(folder))) {
      EXPECT_EQ(names_in(platform::utf8_path(folder)), c.left);
    }
    // The same through the whole step: no draft, and nothing logged.
    LogCapture quiet;
    // The whole step reports the same failure as an empty optional and still logs nothing, not
    // even a success line.
    EXPECT_FALSE(bridge::synthesize_and_persist(repeat("GS 12.50 kg\r\n", 20), "COM3", kStamp, folder));
    EXPECT_EQ(quiet.size(), 0u);
  }
}

// A broken file under the final name is replaced rather than kept beside the new one, so exactly
// one file remains.
TEST(DiscoveryBridgePersist, ReplacesAnEarlierFileOfTheSameName) {
  TempDir dir;
  const std::string folder = platform::path_utf8(dir.path());
  const auto draft = draft_of("GS 12.50 kg\r\n", "COM3", kStamp);
  test_support::write_file(dir.path() / "_synth_auto.synth.COM3.2026_08_14T09_05_07.json", "{\"torn");
  const auto written = bridge::persist_synth_driver(draft, folder);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(test_support::read_file(platform::utf8_path(written.value())), draft.definition.dump(2));
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(DiscoveryBridgePersist, EmptyFolderWritesIntoTheWorkingDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  // An empty folder string makes the returned path the bare file name, resolved against the
  // working directory.
  std::filesystem::current_path(dir.path());
  LogCapture log;
  const auto path = bridge::synthesize_and_persist(repeat("GS 12.50 kg\r\n", 20), "COM3", kStamp, "");
  // The working directory is restored before the first ASSERT, so a failed assertion cannot leave
  // later tests running inside a folder that TempDir removes.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "_synth_auto.synth.COM3.2026_08_14T09_05_07.json");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{*path});
  EXPECT_TRUE(
      log.has(Level::Info, "discovery_bridge: persisted synth driver to " + *path + " (confidence 0.800)"));
}

TEST(DiscoveryBridgeCheck, ADraftThatDoesNotReadItsCaptureIsNotWritten) {
  // The framer locks on the first lines; the device then changes its format for
  // the rest of the capture, which the draft cannot read.
  TempDir dir;
  // One hundred lines in all; dropping the first leaves 99 frames. Only the nine remaining "GS"
  // lines fit the draft locked on the first format, which gives the "9 of 99" in the message.
  const std::string capture = repeat("GS 12.50 kg\r\n", 10) + repeat("NT,+0012.50,kg\r\n", 90);
  LogCapture log;
  EXPECT_FALSE(bridge::synthesize_and_persist(capture, "COM3", kStamp, platform::path_utf8(dir.path())));
  EXPECT_TRUE(names_in(dir.path()).empty());
  // The first line is left out (the capture may begin inside it).
  EXPECT_EQ(
      log.messages(Level::Info),
      std::vector<std::string>{"discovery_bridge: synth auto.synth.COM3.2026_08_14T09_05_07 does not read "
                               "its own capture (9 of 99 frames), not persisting"});
}

// Twenty lines minus the dropped first give 19 frames. A full check beats once before each frame
// (19 beats). A stop or an empty budget ends it after one beat with 0 of 19 frames checked, and
// then nothing is written.
TEST(DiscoveryBridgeCheck, TheCheckBeatsBetweenFramesAndACutShortOneWritesNothing) {
  const std::string capture = repeat("GS 12.50 kg\r\n", 20);  // the first line is left out
  const std::string id = "auto.synth.COM3.2026_08_14T09_05_07";
  struct Case {
    std::string name;
    bool running;
    std::chrono::milliseconds budget;
    std::size_t beats;
    std::vector<std::string> info;  // none: the draft is written
  };
  const Case cases[] = {
      {"a check run to its end beats before every frame", true, bridge::kDraftCheckBudget, 19, {}},
      {"a stop ends it before the first frame",
       false,
       bridge::kDraftCheckBudget,
       1,
       {"discovery_bridge: synth " + id + " check stopped after 0 of 19 frames, not persisting"}},
      {"no time for it",
       true,
       std::chrono::milliseconds::zero(),
       1,
       {"discovery_bridge: synth " + id + " check ran out of its 0 ms after 0 of 19 frames, not persisting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    // The flag is read by the check between frames; false from the start stops it before any
    // frame.
    const std::atomic<bool> keep_running{c.running};
    std::size_t beats = 0;
    // Starts at a different reason so the test can see whether the call changed it to
    // CheckCutShort.
    auto why = serial_core::DiscoveryNoSynthesis::Reason::NothingUsable;
    // The trailing arguments are the out-reason, the stop flag, a heartbeat called between frames
    // and the time budget for the check.
    const auto path = bridge::synthesize_and_persist(
        capture, "COM3", kStamp, platform::path_utf8(dir.path()), &why, &keep_running, [&] { ++beats; },
        c.budget);
    EXPECT_EQ(path.has_value(), c.info.empty());
    // The scan tells a check cut short from a port without usable traffic.
    EXPECT_EQ(why == serial_core::DiscoveryNoSynthesis::Reason::CheckCutShort, !c.info.empty());
    EXPECT_EQ(names_in(dir.path()).size(), c.info.empty() ? 1u : 0u);
    EXPECT_EQ(beats, c.beats);
    if (!c.info.empty()) {
      EXPECT_EQ(log.messages(Level::Info), c.info);
    }
  }
}

// Each case first writes a draft for COM3 and then scans again with a later stamp. Only the same
// frame on the same port is refused as a duplicate of the pending file. "COM31" shows the port
// must match exactly, not by prefix. A different unit, label or terminator yields a different
// draft, which is written as a second file.
TEST(DiscoveryBridgePending, AnIdenticalPendingDraftIsNotWrittenAgain) {
  const std::string first_name = "_synth_auto.synth.COM3.2026_08_14T09_05_07.json";
  struct Case {
    std::string name;
    std::string frame;
    std::string port;
    bool written;
  };
  const Case cases[] = {
      {"same port, same protocol, later scan", "GS 12.50 kg\r\n", "COM3", false},
      {"same protocol on another port", "GS 12.50 kg\r\n", "COM4", true},
      {"a port whose name only starts alike", "GS 12.50 kg\r\n", "COM31", true},
      {"same port, another unit", "GS 12.50 lb\r\n", "COM3", true},
      {"same port, another label", "NT 12.50 kg\r\n", "COM3", true},
      {"same port, another framing", "GS 12.50 kg\r", "COM3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = platform::path_utf8(dir.path());
    ASSERT_TRUE(bridge::synthesize_and_persist(repeat("GS 12.50 kg\r\n", 20), "COM3", kStamp, folder));

    LogCapture log;
    const auto second = bridge::synthesize_and_persist(repeat(c.frame, 20), c.port, kLaterStamp, folder);
    EXPECT_EQ(second.has_value(), c.written);
    EXPECT_EQ(names_in(dir.path()).size(), c.written ? 2u : 1u);
    if (!c.written) {
      // The refusal names the new id and the full path of the pending file it matched.
      EXPECT_EQ(log.messages(Level::Info),
                std::vector<std::string>{
                    "discovery_bridge: synth auto.synth.COM3.2026_08_14T09_17_42 identical to " +
                    platform::join_path(folder, first_name) + " pending review, not persisting"});
    }
  }
}

// Only a file named "_synth_…json" whose content equals the new draft's document blocks it. A file
// without the prefix, a left-over ".tmp", a changed "spec_status" or text that is not JSON all let
// the new draft be written.
TEST(DiscoveryBridgePending, OnlyDraftsPendingReviewCount) {
  // A reviewed draft renamed out of the pending set, or a pending one edited by
  // the reviewer, no longer stops a new draft.
  const auto first = draft_of("GS 12.50 kg\r\n", "COM3", kStamp);
  struct Case {
    std::string name;
    std::string file_name;
    std::string text;
  };
  auto edited = first.definition;
  // Changing one field is enough to make the pending document differ from what the new scan
  // proposes.
  edited["spec_status"] = "VERIFIED";
  const Case cases[] = {
      {"promoted under another name", "auto.synth.COM3.2026_08_14T09_05_07.json", first.definition.dump(2)},
      {"left as a temporary file", "_synth_auto.synth.COM3.2026_08_14T09_05_07.json.tmp",
       first.definition.dump(2)},
      {"edited by the reviewer", "_synth_auto.synth.COM3.2026_08_14T09_05_07.json", edited.dump(2)},
      {"not JSON", "_synth_auto.synth.COM3.2026_08_14T09_05_07.json", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file is in place before the scan, and in every case the scan must still write its draft.
    test_support::write_file(dir.path() / c.file_name, c.text);
    EXPECT_TRUE(bridge::synthesize_and_persist(repeat("GS 12.50 kg\r\n", 20), "COM3", kLaterStamp,
                                               platform::path_utf8(dir.path())));
  }
}

}  // namespace
