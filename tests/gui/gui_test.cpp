// The real Tk window, driven as the launch sequence drives it and read back through Tcl.
// Under Linux these need an X display (the test script starts Xvfb when there is none).
#include "internal/gui/gui.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/gui/logo.hpp"
#include "internal/logging/logging.hpp"
#include "internal/manifest/manifest.hpp"
#include "tests/support/support.hpp"

namespace veldan::gui {
namespace {

using namespace std::chrono_literals;
using veldan::testing::WaitFor;

// Finders by widget class, so the checks read what is on screen rather than our own names.
// The dialog is Tk's ::tk::MessageBox (X11): a Dialog toplevel with .msg and one button per answer.
constexpr const char* tclHelpers = R"tcl(
namespace eval ::t {
  variable ticks 0
  proc find {cls {w .}} {
    foreach c [winfo children $w] {
      if {[winfo class $c] eq $cls} { return $c }
      set r [find $cls $c]
      if {$r ne ""} { return $r }
    }
    return ""
  }
  proc tk9 {} { package vsatisfies [package provide Tk] 9 }
  proc status {} { [find TLabel [find TFrame]] cget -text }
  proc bar {} { find TProgressbar }
  proc barText {} {
    if {[tk9]} { return [[bar] cget -text] }
    ttk::style configure [[bar] cget -style] -text
  }
  proc logoWidget {} { if {[tk9]} { find Frame } else { find Label } }
  proc logo {} {
    if {[tk9]} { return [[logoWidget] cget -backgroundimage] }
    [logoWidget] cget -image
  }
  proc dialog {} {
    foreach w [winfo children .] { if {[winfo class $w] eq "Dialog"} { return $w } }
    return ""
  }
  proc dialogs {} {
    set n 0
    foreach w [winfo children .] { if {[winfo class $w] eq "Dialog"} { incr n } }
    return $n
  }
  proc dialogTitle {} { wm title [dialog] }
  proc dialogMessage {} { [dialog].msg cget -text }
  proc ticked args { variable ticks; incr ticks }
  trace add execution ::veldan::tick leave ::t::ticked
}
)tcl";

std::string Eval(GUI& g, const std::string& script) {
  auto r = g.EvalForTest(script);
  return r ? *r : "error: " + r.error().Message();
}

bool WaitEval(GUI& g, const std::string& script, const std::string& want) {
  return WaitFor([&] { return Eval(g, script) == want; }, 10s);
}

// Lets n more ticks run.
void WaitTicks(GUI& g, int n) {
  const int start = std::atoi(Eval(g, "set ::t::ticks").c_str());
  EXPECT_TRUE(WaitFor([&] { return std::atoi(Eval(g, "set ::t::ticks").c_str()) >= start + n; }, 10s));
}

bool NativeDialogs(GUI& g) { return Eval(g, "tk windowingsystem") == "aqua"; }

// Shows the window on this, the main, thread while drive() plays the launch sequence's part
// on another; the window is destroyed once drive() returns, and Show must come back.
void RunWindow(GUI& g, const std::shared_ptr<ui::ExitChan>& exit, const std::function<void()>& drive) {
  std::thread driver([&] {
    const bool up = WaitFor([&] { return g.EvalForTest("winfo exists .").has_value(); }, 20s);
    EXPECT_TRUE(up) << "the window never came up";
    if (up) {
      EXPECT_EQ(Eval(g, tclHelpers), "");
      drive();
    }
    (void)g.EvalForTest("destroy .");
  });
  g.Show(exit);
  driver.join();
}

progress::StatePtr State(const std::string& bundle, const std::string& path, uint64_t total, uint64_t done) {
  auto b = std::make_shared<manifest::Bundle>();
  b->Name = bundle;
  auto s = std::make_shared<progress::ProgressCallbackState>(b);
  s->SetFilePath(path);
  s->TotalSize = total;
  s->DownloadedSize = done;
  return s;
}

TEST(Logo, IsA64By64EightBitRgbaPng) {
  ASSERT_GT(logoImage.size(), 33u);
  const unsigned char* p = logoImage.data();
  EXPECT_EQ(std::memcmp(p, "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(std::memcmp(p + 12, "IHDR", 4), 0);
  auto be32 = [&](size_t at) { return (p[at] << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3]; };
  EXPECT_EQ(be32(16), 64);  // width
  EXPECT_EQ(be32(20), 64);  // height
  EXPECT_EQ(p[24], 8);      // bit depth
  EXPECT_EQ(p[25], 6);      // colour type: RGBA
}

TEST(Window, WithoutADisplayPrepareFailsAndShowReturnsAtOnce) {
  if (std::string(buildinfo::buildOS) == "darwin") GTEST_SKIP() << "macOS Tk needs no X display";
  const char* had = std::getenv("DISPLAY");
  const std::string saved = had ? had : "";
  ::unsetenv("DISPLAY");
  auto g = New("ORKAM");
  const errors::Error err = g->Prepare();
  auto exit = std::make_shared<ui::ExitChan>(1);
  g->Show(exit);  // logs and returns instead of running a loop
  if (had) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("start Tk: ")) << err.Message();
  EXPECT_FALSE(exit->TryRecv());
  EXPECT_FALSE(g->ConfirmUpdate("17-0"));  // nobody left to answer
  EXPECT_FALSE(g->ConfirmOffline());
}

TEST(Window, ShowsTitleLogoBarAndStatusFixedInSizeAndCentred) {
  auto g = New("ORKAM");
  RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
    EXPECT_EQ(Eval(*g, "wm title ."), "ORKAM Prelauncher");
    EXPECT_EQ(Eval(*g, "::t::status"), "Подготовка к запуску...");
    EXPECT_EQ(Eval(*g, "[::t::bar] cget -length"), "400");
    EXPECT_EQ(Eval(*g, "wm resizable ."), "0 0");
    EXPECT_EQ(Eval(*g, "set i [::t::logo]; list [image width $i] [image height $i]"), "64 64");
    // The logo stands left of the bar and the status line, the bar above the line.
    EXPECT_EQ(Eval(*g, "expr {[winfo rootx [::t::find TFrame]] > [winfo rootx [::t::logoWidget]]}"), "1");
    EXPECT_EQ(Eval(*g,
                   "set f [::t::find TFrame]; expr {[winfo x [::t::bar]] == [winfo x [::t::find TLabel $f]] && "
                   "[winfo y [::t::bar]] < [winfo y [::t::find TLabel $f]]}"),
              "1");

    // Centred: "+x+y" with x = (screen width - window width) / 2, truncated.
    const std::string geometry = Eval(*g, "wm geometry .");
    int w = 0, h = 0, x = 0, y = 0;
    ASSERT_EQ(std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y), 4) << geometry;
    const int sw = std::atoi(Eval(*g, "winfo screenwidth .").c_str());
    const int sh = std::atoi(Eval(*g, "winfo screenheight .").c_str());
    EXPECT_GT(w, 400);
    EXPECT_EQ(x, (sw - w) / 2) << geometry;
    EXPECT_EQ(y, (sh - h) / 2) << geometry;
  });
}

TEST(Window, OfTwoQuickStatusesTheFirstIsShown) {
  auto g = New("ORKAM");
  // Offered before the first tick, so both fall into one tick interval.
  g->SetStatus("Получаю конфигурацию...");
  g->SetStatus("Запускаю цель...");
  RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
    EXPECT_TRUE(WaitEval(*g, "::t::status", "Получаю конфигурацию...")) << Eval(*g, "::t::status");
    WaitTicks(*g, 3);
    EXPECT_EQ(Eval(*g, "::t::status"), "Получаю конфигурацию...");
    g->SetStatus("");  // an empty text never changes the line
    WaitTicks(*g, 3);
    EXPECT_EQ(Eval(*g, "::t::status"), "Получаю конфигурацию...");
  });
}

TEST(Window, ProgressStateWinsTheLineAndFillsTheBar) {
  auto g = New("ORKAM");
  auto state = State("Orkam Client", "libs/client.jar", 1000, 250);
  g->SetStatus("Получаю конфигурацию...");
  g->SetState(state);
  RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
    EXPECT_TRUE(WaitEval(*g, "::t::status", "Обновляю Orkam Client...")) << Eval(*g, "::t::status");
    EXPECT_EQ(Eval(*g, "list [[::t::bar] cget -maximum] [[::t::bar] cget -value]"), "1000 250");
    EXPECT_EQ(Eval(*g, "::t::barText"), "libs/client.jar");

    // The same shared record again, further on: the bar reads its counter as it stands now.
    state->SetFilePath("libs/other.jar");
    state->DownloadedSize = 600;
    g->SetState(state);
    EXPECT_TRUE(WaitEval(*g, "[::t::bar] cget -value", "600"));
    EXPECT_EQ(Eval(*g, "::t::barText"), "libs/other.jar");

    // Past 32 bits, written as decimal integers.
    g->SetState(State("Java", "bin/java", 5'000'000'000, 4'999'999'999));
    EXPECT_TRUE(WaitEval(*g, "[::t::bar] cget -value", "4999999999"));
    EXPECT_EQ(Eval(*g, "[::t::bar] cget -maximum"), "5000000000");

    // Nothing expected yet: Tk would divide by a maximum of 0, so the bar shows 0 of 1.
    g->SetState(State("Java", "", 0, 0));
    EXPECT_TRUE(WaitEval(*g, "[::t::bar] cget -maximum", "1"));
    EXPECT_EQ(Eval(*g, "[::t::bar] cget -value"), "0");
    EXPECT_EQ(Eval(*g, "::t::barText"), "");
  });
}

TEST(Window, TextsAreShownLiterallyNeverEvaluated) {
  const std::string nasty = "[set ::pwned 1] $tcl_version {a b} \"q\" \\ ; }{";
  auto g = New("ORKAM");
  RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
    g->SetStatus(nasty);
    EXPECT_TRUE(WaitEval(*g, "::t::status", nasty)) << Eval(*g, "::t::status");
    g->SetState(State("x [set ::pwned 2]", "dir/" + nasty, 10, 5));
    EXPECT_TRUE(WaitEval(*g, "::t::barText", "dir/" + nasty)) << Eval(*g, "::t::barText");
    EXPECT_EQ(Eval(*g, "::t::status"), "Обновляю x [set ::pwned 2]...");
    EXPECT_EQ(Eval(*g, "info exists ::pwned"), "0");
  });
}

TEST(Window, ErrorDialogShowsTextAndErrorAndSignalsExitOncePerDismissal) {
  auto g = New("ORKAM");
  auto exit = std::make_shared<ui::ExitChan>(1);
  RunWindow(*g, exit, [&] {
    if (NativeDialogs(*g)) GTEST_SKIP() << "native message boxes cannot be driven from Tcl";
    std::thread sequence([&] {
      g->ShowError("Ошибка инициализации", errors::New("request channels: connection refused"));
      g->ShowError("Не удалось [set ::pwned 1] $x", errors::Error{});
      g->ShowError("Третья", errors::Error{});
    });

    ASSERT_TRUE(WaitEval(*g, "::t::dialogs", "1"));
    EXPECT_EQ(Eval(*g, "::t::dialogTitle"), "Произошла ошибка");
    EXPECT_EQ(Eval(*g, "::t::dialogMessage"), "Ошибка инициализации: request channels: connection refused");
    EXPECT_FALSE(exit->TryRecv());  // not before the user has dismissed it
    Eval(*g, "[::t::dialog].ok invoke");
    std::optional<chans::Signal> signal;
    EXPECT_EQ(exit->RecvUntil(std::chrono::steady_clock::now() + 10s, signal), ui::ExitChan::Status::Value);

    // One error per tick: the next dialog only after the first is gone; the text stays literal.
    ASSERT_TRUE(WaitEval(*g, "::t::dialogMessage", "Не удалось [set ::pwned 1] $x"));
    EXPECT_EQ(Eval(*g, "::t::dialogs"), "1");
    EXPECT_EQ(Eval(*g, "info exists ::pwned"), "0");
    Eval(*g, "[::t::dialog].ok invoke");

    // The lifecycle reads one signal; while it has not, a further dismissal must not stall Tk.
    ASSERT_TRUE(WaitEval(*g, "::t::dialogMessage", "Третья"));
    Eval(*g, "[::t::dialog].ok invoke");
    sequence.join();
    WaitTicks(*g, 2);
    EXPECT_EQ(Eval(*g, "::t::dialogs"), "0");
    EXPECT_TRUE(exit->TryRecv());
    EXPECT_FALSE(exit->TryRecv());
  });
}

TEST(Window, ConfirmationsAreTrueOnlyOnOk) {
  struct Question {
    const char* name;
    std::function<bool(GUI&)> ask;
    const char* title;
    const char* message;
  };
  const Question questions[] = {
      {"update", [](GUI& g) { return g.ConfirmUpdate("17-0"); }, "Обновление лаунчера",
       "Доступно обязательное обновление лаунчера (17-0).\n"
       "Нажмите «ОК», чтобы скачать и установить его."},
      {"offline", [](GUI& g) { return g.ConfirmOffline(); }, "Нет связи",
       "Нет связи с сервером. Запустить установленную версию без обновления?"},
  };
  struct Case {
    const char* name;
    const char* answer;  // Tcl run against the dialog $d
    bool want;
  };
  const Case cases[] = {
      {"ok", "$d.ok invoke", true},
      {"cancel", "$d.cancel invoke", false},
      {"window closed", "uplevel #0 [wm protocol $d WM_DELETE_WINDOW]", false},
      {"dialog destroyed", "destroy $d", false},
  };
  for (const Question& q : questions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(q.name) + ": " + c.name);
      auto g = New("ORKAM");
      RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
        if (NativeDialogs(*g)) GTEST_SKIP() << "native message boxes cannot be driven from Tcl";
        std::atomic<int> answer{-1};
        std::thread sequence([&] { answer = q.ask(*g) ? 1 : 0; });
        ASSERT_TRUE(WaitEval(*g, "::t::dialogs", "1"));
        EXPECT_EQ(Eval(*g, "::t::dialogTitle"), q.title);
        EXPECT_EQ(Eval(*g, "::t::dialogMessage"), q.message);
        Eval(*g, std::string("set d [::t::dialog]; ") + c.answer);
        sequence.join();
        EXPECT_EQ(answer, c.want ? 1 : 0);
      });
    }
  }
}

TEST(Window, AtMostOneStatusAndOneStatePerTickUnderAFlood) {
  auto g = New("ORKAM");
  RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
    // Count what each tick does to the line and the bar by wrapping their widget commands.
    Eval(*g, R"tcl(
      namespace eval ::t {
        variable line 0 barSets 0 maxLine 0 maxBar 0
        foreach {w counter} [list [find TLabel [find TFrame]] line [bar] barSets] {
          rename $w ::t::real$counter
          proc ::$w args [string map [list @C $counter @W ::t::real$counter] {
            if {[lindex $args 0] eq "configure"} { incr ::t::@C }
            uplevel 1 [list @W {*}$args]
          }]
        }
        proc ticked args {
          variable ticks; variable line; variable barSets; variable maxLine; variable maxBar
          incr ticks
          set maxLine [expr {max($maxLine, $line)}]
          set maxBar [expr {max($maxBar, $barSets)}]
          set line 0
          set barSets 0
        }
      }
    )tcl");
    auto state = State("Orkam Client", "libs/client.jar", 1'000'000'000, 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> offered{0};
    std::thread download([&] {
      while (!stop) {
        state->DownloadedSize.fetch_add(1);
        g->SetStatus("status " + std::to_string(offered++));
        g->SetState(state);
      }
    });
    WaitTicks(*g, 10);
    EXPECT_EQ(Eval(*g, "winfo exists ."), "1");  // still answering during the flood
    stop = true;
    download.join();
    WaitTicks(*g, 2);
    EXPECT_GT(offered.load(), 10u);
    // Each tick sets the line at most twice (a status, then the state's text) and the bar once.
    EXPECT_EQ(Eval(*g, "list $::t::maxLine $::t::maxBar"), "2 1");
    EXPECT_EQ(Eval(*g, "::t::status"), "Обновляю Orkam Client...");
  });
}

TEST(Window, ClosingTheWindowEndsShowWhileTheSequenceIsStillBusy) {
  auto g = New("ORKAM");
  auto exit = std::make_shared<ui::ExitChan>(1);
  std::atomic<bool> stop{false};
  std::atomic<int> errorsHandedOver{0};
  std::thread flood;
  std::thread sequence;
  RunWindow(*g, exit, [&] {
    flood = std::thread([&] {
      auto state = State("Orkam Client", "libs/client.jar", 100, 0);
      while (!stop) {
        g->SetStatus("busy");
        g->SetState(state);
      }
    });
    sequence = std::thread([&] {
      for (int i = 0; i < 3; i++) {  // the third waits: one dialog is open, one error pending
        g->ShowError("Ошибка", errors::New(std::to_string(i)));
        errorsHandedOver++;
      }
    });
    if (!NativeDialogs(*g)) {
      ASSERT_TRUE(WaitEval(*g, "::t::dialogs", "1"));
      ASSERT_TRUE(WaitFor([&] { return errorsHandedOver == 2; }));
    }
    // The user closes the main window; RunWindow's "destroy ." follows.
  });
  // Show has returned: the blocked ShowError comes back, nothing reads requests any more.
  sequence.join();
  EXPECT_EQ(errorsHandedOver, 3);
  EXPECT_FALSE(g->ConfirmUpdate("17-0"));
  EXPECT_FALSE(g->EvalForTest("winfo exists ."));
  stop = true;
  flood.join();
  EXPECT_FALSE(exit->TryRecv());  // closed, not dismissed: the run ends through Show's return
}

// The sizes go on a second, smaller line under the status line; the newest offer counts and an
// empty one clears the line.
TEST(Window, SizeLineUnderTheStatusShowsTheNewestSizesAndEmptiesAgain) {
  auto g = New("ORKAM");
  RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
    const std::string sizes = "set f [::t::find TFrame]; [lindex [winfo children $f] end] cget -text";
    EXPECT_EQ(Eval(*g, sizes), "");
    EXPECT_EQ(Eval(*g, "set f [::t::find TFrame]; llength [winfo children $f]"), "3");
    g->SetSizes("1.0 MiB of 8.0 MiB");
    g->SetSizes("2.0 MiB of 8.0 MiB, 1.0 MiB/s, 6s left");
    g->SetStatus("Обновляю Orkam Client...");
    EXPECT_TRUE(WaitEval(*g, sizes, "2.0 MiB of 8.0 MiB, 1.0 MiB/s, 6s left")) << Eval(*g, sizes);
    EXPECT_EQ(Eval(*g, "::t::status"), "Обновляю Orkam Client...");
    // Below the status line, at its left edge, in a smaller font.
    EXPECT_EQ(Eval(*g,
                   "set f [::t::find TFrame]; lassign [winfo children $f] bar status size; "
                   "expr {[winfo y $size] > [winfo y $status] && [winfo x $size] == [winfo x $status]}"),
              "1");
    EXPECT_EQ(Eval(*g, "set f [::t::find TFrame]; [lindex [winfo children $f] end] cget -font"), "TkSmallCaptionFont");
    g->SetSizes("");
    EXPECT_TRUE(WaitEval(*g, sizes, "")) << Eval(*g, sizes);
  });
}

// A failure's text names the run's log file on a line of its own, for the player to send.
TEST(Window, ErrorDialogEndsWithTheLogFile) {
  testing::TempDir tmp;
  auto log = logging::OpenLogFile(tmp.path());
  ASSERT_TRUE(log) << log.error().Message();
  auto g = New("ORKAM");
  RunWindow(*g, std::make_shared<ui::ExitChan>(1), [&] {
    g->ShowError("Произошла ошибка при обновлении", errors::New("no connection"));
    EXPECT_TRUE(WaitEval(*g, "::t::dialogMessage", "Произошла ошибка при обновлении: no connection\nЖурнал: " + *log))
        << Eval(*g, "::t::dialogMessage");
  });
}

}  // namespace
}  // namespace veldan::gui
