// The push onto an Android phone, through the real adb program talking to a fake adb server of
// our own: the bytes that reach the phone, the commands its shell is given (as its shell reads
// them), and each failure in a user's words.
#include "adb_push.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_adb_server.h"
#include "test_support.h"

namespace chime::send {
namespace {

namespace fs = std::filesystem;
using test::FakeAdbServer;
using test::FakePhone;
using test::FakeScenario;

// adb (the client) finds its server by this variable: the fake's port.
void PointAdbAt(const FakeAdbServer& fake) {
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(fake.Port()).c_str(), 1);
}

// The words of a command line as a POSIX shell splits them, each in brackets.
std::string Words(const std::string& commandLine) {
    // Runs a shell function that prints each of its arguments in brackets, so a command is checked
    // as a POSIX shell would split it: "mkdir -p '/sdcard/A B'" gives "[mkdir][-p][/sdcard/A B]".
    // The command line is pasted unquoted after the function name, which is what makes the shell
    // split it.
    return test::Capture("sh -c " + test::Quoted("words() { for w; do printf '[%s]' \"$w\"; done; "
                                                 "}; words " +
                                                 commandLine))
        .out;
}

// The push's result together with every step text that PushWithAdb reported.
struct Pushed {
    Expected<AdbPushed> result;
    std::vector<std::string> steps;
};

// Pushes with a switch that is never thrown. result starts as a Failure only because Expected
// needs some value until PushWithAdb assigns the real one.
Pushed Push(const AdbPushRequest& request) {
    const StopSwitch stop;
    Pushed pushed{Failure{}, {}};
    pushed.result =
        PushWithAdb(request, stop, [&](const std::string& step) { pushed.steps.push_back(step); });
    return pushed;
}

// Writes bytes into a file of that name under test::Scratch() and returns its path.
fs::path Tone(const std::string& name, const std::string& bytes) {
    const fs::path file = test::Scratch() / name;
    test::WriteFile(file, bytes);
    return file;
}

// Runs once for each kind, each time with a new fake, so that Files, ShellCommands and Settings
// hold only that one push.
TEST(AdbPush, CopiesListsAndMakesItTheDefault) {
    struct Case {
        ToneKind kind;
        const char* folder;
        const char* setting;
    };
    const Case cases[] = {{ToneKind::Ringtone, "Ringtones", "ringtone"},
                          {ToneKind::Notification, "Notifications", "notification_sound"},
                          {ToneKind::Alarm, "Alarms", "alarm_alert"}};
    // A name with a quote, a blank and a letter past ASCII, which every command must carry
    // whole.
    const std::string name = "It's Tön.m4r";
    const std::string bytes(150000, 'x');
    // The 150000-byte body with "end" after it checks that the copy reaches its very last bytes.
    const fs::path file = Tone(name, bytes + "end");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        FakeAdbServer fake(FakeScenario{{{"R58M123", "device"}}});
        PointAdbAt(fake);
        AdbPushRequest request;
        request.file = file.string();
        request.kind = c.kind;
        request.makeDefault = true;
        const Pushed pushed = Push(request);
        ASSERT_TRUE(pushed.result) << pushed.result.error();
        const std::string phonePath = std::string("/sdcard/") + c.folder + "/" + name;
        EXPECT_EQ(pushed.result->serial, "R58M123");
        EXPECT_EQ(pushed.result->phonePath, phonePath);
        EXPECT_EQ(pushed.result->mediaUri, "content://media/external/audio/media/57");
        EXPECT_TRUE(pushed.result->madeDefault);
        const auto files = fake.Files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->first, phonePath);
        // EXPECT_TRUE with == rather than EXPECT_EQ, so a mismatch does not print two strings of
        // over 150,000 bytes.
        EXPECT_TRUE(files.begin()->second == bytes + "end");

        const std::vector<std::string> commands = fake.ShellCommands();
        // In order: make the folder, ask for a media scan, look the file up in the media store,
        // set the default, then read the setting back.
        ASSERT_EQ(commands.size(), 5u);
        EXPECT_EQ(Words(commands[0]), std::string("[mkdir][-p][/sdcard/") + c.folder + "]");
        // In the scan's file URI the name is percent-encoded byte by byte as UTF-8: the quote
        // becomes %27, the blank %20 and ö %C3%B6.
        EXPECT_EQ(Words(commands[1]),
                  std::string("[am][broadcast][-a][android.intent.action.MEDIA_SCANNER_SCAN_FILE]"
                              "[-d][file:///sdcard/") +
                      c.folder + "/It%27s%20T%C3%B6n.m4r]");
        // Inside the SQL text the quote in the name is doubled ('It''s'), and the LIKE on the
        // folder singles out the file copied into this kind's folder.
        EXPECT_EQ(Words(commands[2]),
                  std::string("[content][query][--uri][content://media/external/audio/media]"
                              "[--projection][_id][--where][_display_name='It''s Tön.m4r' AND "
                              "_data LIKE '%/") +
                      c.folder + "/%']");
        EXPECT_EQ(Words(commands[3]), std::string("[settings][put][system][") + c.setting +
                                          "][content://media/external/audio/media/57]");
        EXPECT_EQ(Words(commands[4]), std::string("[settings][get][system][") + c.setting + "]");
        EXPECT_EQ(fake.Settings().at(c.setting), "content://media/external/audio/media/57");
        // Three progress steps are reported for this push, whatever its kind.
        EXPECT_EQ(pushed.steps.size(), 3u);
    }
}

TEST(AdbPush, ThePhoneChosenBySerial) {
    // Two phones attached, so the serial alone decides which one receives the file.
    FakeAdbServer fake(FakeScenario{{{"PHONE-A", "device"}, {"PHONE-B", "device"}}});
    PointAdbAt(fake);
    AdbPushRequest request;
    request.file = Tone("b.ogg", "ogg bytes").string();
    request.serial = "PHONE-B";
    const Pushed pushed = Push(request);
    ASSERT_TRUE(pushed.result) << pushed.result.error();
    EXPECT_EQ(pushed.result->serial, "PHONE-B");
    EXPECT_FALSE(pushed.result->madeDefault);
    EXPECT_EQ(fake.Files().at("/sdcard/Ringtones/b.ogg"), "ogg bytes");
    // Every service on the phone went to that one.
    for (const std::string& service : fake.Services()) {
        // Only the services whose name starts with "host:tport:" pick a phone; each of them must
        // name PHONE-B.
        if (service.rfind("host:tport:", 0) == 0) {
            EXPECT_EQ(service, "host:tport:serial:PHONE-B");
        }
    }
    // With no --set-default, no setting on the phone is touched.
    EXPECT_TRUE(fake.Settings().empty());
}

// A phone whose media store has not listed the file: without --set-default that is no failure.
TEST(AdbPush, NotListedYetIsNoFailureOfTheCopy) {
    FakeScenario scenario{{{"R58M123", "device"}}};
    // The fake phone never lists files in its media store.
    scenario.listsFiles = false;
    FakeAdbServer fake(scenario);
    PointAdbAt(fake);
    AdbPushRequest request;
    request.file = Tone("a.mp3", "mp3").string();
    // A short wait for the listing keeps the test quick; the push still succeeds with an empty
    // mediaUri.
    request.listingWait = std::chrono::milliseconds(200);
    const Pushed pushed = Push(request);
    ASSERT_TRUE(pushed.result) << pushed.result.error();
    EXPECT_TRUE(pushed.result->mediaUri.empty());
    EXPECT_EQ(fake.Files().size(), 1u);
}

// Each failure is found by a phrase inside the error message, and pushed tells whether the file
// was already on the phone when the failure came.
TEST(AdbPush, EachFailureInAUsersWords) {
    struct Case {
        const char* what;
        FakeScenario scenario;
        std::string serial;
        bool makeDefault;
        const char* words;
        bool pushed;  // whether the file reached the phone before the failure
    };
    FakeScenario none;
    FakeScenario unauthorised{{{"R58M123", "unauthorized"}}};
    FakeScenario offline{{{"R58M123", "offline"}}};
    FakeScenario two{{{"PHONE-A", "device"}, {"PHONE-B", "device"}}};
    FakeScenario full{{{"R58M123", "device"}}};
    // The phone reports that it has no room, so the copy fails before any file lands.
    full.noRoom = true;
    FakeScenario unlisted{{{"R58M123", "device"}}};
    unlisted.listsFiles = false;
    FakeScenario stubborn{{{"R58M123", "device"}}};
    // The phone refuses the settings change, so the push fails after the copy.
    stubborn.takesSettings = false;
    const Case cases[] = {
        {"no phone", none, "", false, "no Android phone is attached: connect it with a USB cable",
         false},
        {"unauthorised", unauthorised, "", false,
         "the phone R58M123 has not allowed this computer yet: unlock it, answer \"Allow USB "
         "debugging?\" with Allow",
         false},
        {"offline", offline, "", false, "the phone R58M123 is offline", false},
        {"several and no serial", two, "", false,
         "several phones are attached (PHONE-A, PHONE-B): choose one with --serial", false},
        {"a serial not attached", two, "PHONE-C", false,
         "no phone with serial PHONE-C is attached (attached: PHONE-A, PHONE-B)", false},
        {"no room", full, "", false, "the phone has no room for tone.m4r (3 KB)", false},
        {"not listed, and a default asked for", unlisted, "", true,
         "the phone has not listed tone.m4r among its sounds, so it cannot be made the default",
         true},
        {"the setting not taken", stubborn, "", true,
         "the phone did not take tone.m4r as its ringtone", true},
    };
    // 3000 bytes is what the no-room message shows as "3 KB".
    const fs::path file = Tone("tone.m4r", std::string(3000, 't'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdbServer fake(c.scenario);
        PointAdbAt(fake);
        AdbPushRequest request;
        request.file = file.string();
        request.serial = c.serial;
        request.makeDefault = c.makeDefault;
        request.listingWait = std::chrono::milliseconds(200);
        const Pushed pushed = Push(request);
        ASSERT_FALSE(pushed.result);
        EXPECT_NE(pushed.result.error().find(c.words), std::string::npos) << pushed.result.error();
        // Failures found before the copy leave the fake with no file; the two found after it leave
        // one.
        EXPECT_EQ(fake.Files().size(), c.pushed ? 1u : 0u);
    }
}

TEST(AdbPush, NoAdbInstalled) {
    const std::string path = std::getenv("PATH");
    // A new, empty directory as the only PATH entry, so that no program named adb can be found.
    const fs::path empty = test::Scratch() / "no-programs";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    AdbPushRequest request;
    request.file = Tone("x.m4r", "x").string();
    const Pushed pushed = Push(request);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(pushed.result);
    EXPECT_NE(pushed.result.error().find("adb is not installed: install Debian's adb package"),
              std::string::npos)
        << pushed.result.error();
}

TEST(AdbPush, AStopEndsItAndPushesNothing) {
    FakeAdbServer fake(FakeScenario{{{"R58M123", "device"}}});
    PointAdbAt(fake);
    AdbPushRequest request;
    request.file = Tone("y.m4r", "y").string();
    const StopSwitch stop;
    // Thrown before the call, so the push sees the switch already thrown from the start.
    stop.Throw();
    // An empty step callback is passed, since this test checks no steps.
    const Expected<AdbPushed> pushed = PushWithAdb(request, stop, {});
    ASSERT_FALSE(pushed);
    // The error is exactly "stopped", compared in full, and no file has reached the phone.
    EXPECT_EQ(pushed.error(), "stopped");
    EXPECT_TRUE(fake.Files().empty());
}

}  // namespace
}  // namespace chime::send
