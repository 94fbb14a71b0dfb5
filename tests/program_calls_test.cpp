// The program's own code against fakes of every Win32 and COM call it makes:
// each argument it passes and the order of its calls, as Windows needs them.
#include <string>
#include <vector>

#include <dshow.h>
#include <gtest/gtest.h>

#include "app/player_main.h"
#include "playback/play_movie_file.h"
#include "tests/fake_win32.h"
#include "tests/recording_graph.h"

namespace {

using Calls = std::vector<std::string>;

// The fakes and the recording graph append to the same list, so one comparison checks the order of
// calls across both. The tests compare whole lists, so an extra call fails them as surely as a
// missing one.
class ProgramCalls : public testing::Test {
 protected:
  // The graph's class is registered with the fakes as the fixture is made;
  // each test leaves them as it found them.
  void SetUp() override { Fake().calls = &record.calls; }
  // Clears the fakes' pointer into `record` before the fixture, and `record` with it, is
  // destroyed.
  void TearDown() override { Fake() = FakeWin32{}; }

  int Main(std::vector<std::string> args) {
    // The pointers lead into the strings of `args`, which must stay unchanged during the call. The
    // null at the end is not counted in argc.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Captured only to keep the player's messages out of the test's output; the text is dropped.
    testing::internal::CaptureStderr();
    int status = PlayerMain(static_cast<int>(args.size()), argv.data());
    testing::internal::GetCapturedStderr();
    return status;
  }

  void Play() {
    WidePath path = {u'm'};
    PlayMovieFile(path);
  }

  // Declared before `graph_class`, which holds a pointer to it, so it is made first and destroyed
  // last.
  GraphRecord record;
  RecordingGraphClass graph_class{&record};
};

// A length of -1 has the source read up to its terminating zero, which is converted too.
const char kConversion[] = "MultiByteToWideChar code_page=0 flags=0x1 source=movie.mp4 length=-1 out=set units=256";
// MB_OK | MB_ICONERROR, application-modal with no owner
const char kDialog[] = " caption=error message type=0x10";

// The fakes write the first two lines and the graph's class the others. Context 0x1 is
// CLSCTX_INPROC_SERVER.
const Calls kGraphOpened = {"CoInitialize reserved=null",
                            "CoCreateInstance CLSID_FilterGraph outer=null context=0x1 IGraphBuilder",
                            "CreateInstance IGraphBuilder", "IGraphBuilder::QueryInterface IMediaControl",
                            "IGraphBuilder::QueryInterface IMediaEvent"};
const Calls kGraphReleased = {"Release IMediaControl", "Release IMediaEvent", "Release IGraphBuilder",
                              "CoUninitialize"};

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(ProgramCalls, TheUsageCallsNothing) {
  EXPECT_EQ(Main({"Tolvenik"}), 0);
  EXPECT_EQ(record.calls, Calls{});
}

TEST_F(ProgramCalls, ThePathIsConvertedFromTheLocalesCharsetWhole) {
  Fake().convert_units = 10;
  EXPECT_EQ(Main({"Tolvenik", "movie.mp4", "ignored"}), 0);
  // Stops the test here when nothing was recorded, since calls[0] would not exist.
  ASSERT_FALSE(record.calls.empty());
  EXPECT_EQ(record.calls[0], kConversion);
}

TEST_F(ProgramCalls, APathThatCannotBeConvertedShowsTheSystemsTextAndFreesIt) {
  // ERROR_INSUFFICIENT_BUFFER is 122, the id expected in the FormatMessageA call.
  Fake().last_error = ERROR_INSUFFICIENT_BUFFER;
  Fake().system_text = "Too long.\r\n";
  EXPECT_EQ(Main({"Tolvenik", "movie.mp4"}), -1);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, in the
  // user's language; no COM at all
  EXPECT_EQ(record.calls,
            (Calls{kConversion, "FormatMessageA flags=0x1100 source=null id=122 language=0x400 size=0 arguments=null",
                   std::string("MessageBoxA owner=null text=Too long.\r\n") + kDialog, "LocalFree the system text"}));
}

TEST_F(ProgramCalls, ASystemErrorWithoutATextShowsItsCodeAndFreesNothing) {
  // With no system_text set, the dialog falls back to the number, and no LocalFree is expected
  // because no text was allocated.
  Fake().last_error = 1113;
  EXPECT_EQ(Main({"Tolvenik", "movie.mp4"}), -1);
  EXPECT_EQ(record.calls,
            (Calls{kConversion, "FormatMessageA flags=0x1100 source=null id=1113 language=0x400 size=0 arguments=null",
                   std::string("MessageBoxA owner=null text=System error 1113.") + kDialog}));
}

TEST_F(ProgramCalls, TheGraphIsMadeInProcessUsedThroughEachInterfaceAndComEndsAfterTheLastRelease) {
  Play();
  // A timeout of -1 is INFINITE: after a successful render the program waits for the end of the
  // film.
  EXPECT_EQ(record.calls, Join({kGraphOpened, {"RenderFile", "Run", "WaitForCompletion -1"}, kGraphReleased}));
}

TEST_F(ProgramCalls, AFailedRenderAsksForTheWholeTextThenRunsAndWaitsWithoutBlocking) {
  // A failed render does not end the sequence: Run still follows the dialog, but the wait has a
  // timeout of 0 and returns at once. The interfaces are released as after a success.
  record.render = VFW_E_UNSUPPORTED_STREAM;
  Fake().media_text = "Not supported.";
  Play();
  EXPECT_EQ(record.calls,
            Join({kGraphOpened,
                  {"RenderFile", "AMGetErrorTextA hr=0x80040265 length=160",
                   std::string("MessageBoxA owner=null text=Not supported.") + kDialog, "Run", "WaitForCompletion 0"},
                  kGraphReleased}));
}

TEST_F(ProgramCalls, AMediaErrorWithoutATextShowsItsCode) {
  // VFW_E_CANNOT_RENDER is 0x80040218, and without media_text that code itself must appear in the
  // dialog.
  record.render = VFW_E_CANNOT_RENDER;
  Play();
  EXPECT_EQ(record.calls, Join({kGraphOpened,
                                {"RenderFile", "AMGetErrorTextA hr=0x80040218 length=160",
                                 std::string("MessageBoxA owner=null text=Media error 0x80040218.") + kDialog, "Run",
                                 "WaitForCompletion 0"},
                                kGraphReleased}));
}

TEST_F(ProgramCalls, ComThatCannotStartIsShownAndNotShutDown) {
  // A CoInitialize that failed must not be balanced by CoUninitialize, so the list ends with the
  // dialog.
  Fake().co_initialize = RPC_E_CHANGED_MODE;
  Fake().media_text = "Other mode.";
  Play();
  EXPECT_EQ(record.calls, (Calls{"CoInitialize reserved=null", "AMGetErrorTextA hr=0x80010106 length=160",
                                 std::string("MessageBoxA owner=null text=Other mode.") + kDialog}));
}

}  // namespace
