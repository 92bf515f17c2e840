#pragma once
// The progress window: a small Tk window with the logo, a progress bar and a status line,
// plus the modal error dialog and the launcher-update confirmation.
//
// Tk lives on the main thread alone. The launch sequence only puts requests into one-slot
// channels; a 50 ms Tk timer on the main thread takes them out and applies them.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/app/ui.hpp"
#include "internal/chans/chan.hpp"
#include "internal/errors/errors.hpp"
#include "internal/updater/progress.hpp"

struct Tcl_Interp;
struct Tcl_Obj;

namespace veldan::gui {

inline constexpr std::chrono::milliseconds tickerInterval{50};

struct EvalHook;

class GUI final : public app::UI {
 public:
  // Makes the record and its channels; touches no Tk function.
  explicit GUI(std::string title);
  // On the main thread when Prepare succeeded and Show never ran.
  ~GUI() override;
  GUI(const GUI&) = delete;
  GUI& operator=(const GUI&) = delete;

  // Starts Tcl and Tk: a new interpreter, Tcl_Init, Tk_Init (which opens the display).
  // Main thread only, before Show; a second call after a success does nothing.
  // Errors: "start Tcl: <Tcl's reason>", "start Tk: <Tk's reason>" (for example no display,
  // or no Tk library scripts); the run should then go on without a window.
  errors::Error Prepare();

  // From the launch sequence's task. ConfirmUpdate and ConfirmOffline block until the user
  // answers (false once the window is gone); ShowError waits only while an earlier error is
  // pending.
  bool ConfirmUpdate(const std::string& version) override;
  bool ConfirmOffline() override;
  void SetState(const updater::StatePtr& state) override;
  void SetStatus(const std::string& text) override;
  void ShowError(const std::string& text, const errors::Error& err) override;

  // Main thread, once. Calls Prepare if it has not run (logging and returning when it fails),
  // builds the window and runs the event loop until the root window is destroyed. On return
  // the interpreter is gone and the channels are closed, so no caller waits on them forever.
  void Show(std::shared_ptr<app::ExitChan> exit) override;

  // Test hook: evaluates script in the window's interpreter on the main thread while Show's
  // event loop runs (also while a dialog is open) and returns Tcl's result. Callable from any
  // thread; an error when the window is not running, the script fails or no answer comes.
  errors::Result<std::string> EvalForTest(const std::string& script);

 private:
  void buildWindow();
  bool startTicker();
  void centre();
  void teardown();
  bool alive() const;

  void tick();
  std::string rxStatus();
  updater::StatePtr rxState();
  errors::Error rxError();
  bool askOkCancel(const std::string& message, std::string_view title);
  static int tickCommand(void* self, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

  std::string title;
  std::string frameProgress;
  std::string progressBar;
  std::string labelStatus;
  chans::Chan<std::string> statusCh{1};
  chans::Chan<updater::StatePtr> stateCh{1};
  chans::Chan<errors::Error> errorCh{1};
  chans::Chan<std::string> confirmCh{1};
  chans::Chan<chans::Signal> offlineCh{1};  // the offline question; answered on confirmReplyCh
  chans::Chan<bool> confirmReplyCh{0};
  std::shared_ptr<app::ExitChan> exitChan;

  Tcl_Interp* interp_ = nullptr;
  bool tk9_ = false;  // Tk 9 draws the bar's text and the frame's picture itself
  std::shared_ptr<EvalHook> hook_;
};

// The window record titled "<title> Prelauncher"; no Tk call is made.
std::shared_ptr<GUI> New(std::string title);

}  // namespace veldan::gui
