#include "internal/gui/gui.hpp"

#include <sys/stat.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <deque>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/gui/logo.hpp"
#include "internal/logging/logging.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/platform/platform.hpp"

namespace veldan::gui {

// Requests of EvalForTest waiting for the main thread. interp is set only while Show's event
// loop runs; the events that carry a reference to this record may outlive the window.
struct EvalHook {
  struct Request {
    std::string script;
    std::promise<errors::Result<std::string>> reply;
  };
  std::mutex mu;
  Tcl_Interp* interp = nullptr;
  Tcl_ThreadId thread{};
  std::deque<std::shared_ptr<Request>> pending;
};

namespace {

constexpr std::string_view statusPreparing = "Подготовка к запуску...";
constexpr std::string_view errorTitle = "Произошла ошибка";
constexpr std::string_view updateTitle = "Обновление лаунчера";
constexpr std::string_view offlineTitle = "Нет связи";
constexpr std::string_view offlineMessage = "Нет связи с сервером. Запустить установленную версию без обновления?";
// Tk 8.6 has no -text on a progress bar: a style of our own carries the text instead.
constexpr std::string_view progressStyle = "Veldan.Horizontal.TProgressbar";
constexpr std::string_view progressLayout =
    "Horizontal.Progressbar.trough -sticky nswe -children {"
    " Horizontal.Progressbar.pbar -side left -sticky ns }"
    " Horizontal.Progressbar.label -sticky {}";
constexpr std::string_view frameImage = ".frameImage";

Tcl_Obj* newText(std::string_view s) {
  // Lengths are int in Tcl 8.6 and Tcl_Size in 9.0; an int fits both.
  return Tcl_NewStringObj(s.data(), static_cast<int>(std::min<size_t>(s.size(), INT_MAX)));
}

// One word of a command: a value handed to Tcl as it stands, never parsed as a script.
struct Word {
  Tcl_Obj* obj;
  Word(std::string_view s) : obj(newText(s)) {}
  Word(const char* s) : obj(newText(s)) {}
  Word(const std::string& s) : obj(newText(s)) {}
  Word(Tcl_Obj* o) : obj(o) {}
};

// Runs one command built word by word; the error carries Tcl's result.
errors::Result<std::string> eval(Tcl_Interp* interp, std::initializer_list<Word> words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const Word& w : words) {
    Tcl_IncrRefCount(w.obj);
    objv.push_back(w.obj);
  }
  const int rc = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  std::string result = Tcl_GetStringResult(interp);
  for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
  if (rc != TCL_OK) return errors::Fail(errors::New(std::move(result)));
  return result;
}

// Like eval, but a failure is logged with the command's first words and the run carries on.
std::optional<std::string> tk(Tcl_Interp* interp, std::initializer_list<Word> words) {
  std::string command;
  for (const Word& w : words) {
    if (command.empty()) {
      command = Tcl_GetString(w.obj);
    } else {
      command += ' ';
      command += Tcl_GetString(w.obj);
      break;
    }
  }
  auto result = eval(interp, words);
  if (!result) {
    logging::Error("Tk command failed", {logging::F("command", command), logging::Err(result.error())});
    return std::nullopt;
  }
  return *result;
}

int64_t toInt(const std::optional<std::string>& s) {
  int64_t v = 0;
  if (!s) return 0;
  const char* end = s->data() + s->size();
  auto [ptr, ec] = std::from_chars(s->data(), end, v);
  if (ec != std::errc() || ptr != end) return 0;
  return v;
}

std::string evalScript(Tcl_Interp* interp, const std::string& script, bool& ok) {
  // Keep whatever result a command further up the stack (a dialog's loop) is holding.
  Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
  ok = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) == TCL_OK;
  std::string result = Tcl_GetStringResult(interp);
  Tcl_RestoreInterpState(interp, saved);
  return result;
}

void serve(EvalHook& hook) {
  std::deque<std::shared_ptr<EvalHook::Request>> requests;
  Tcl_Interp* interp;
  {
    std::lock_guard lock(hook.mu);
    requests.swap(hook.pending);
    interp = hook.interp;
  }
  for (auto& r : requests) {
    if (!interp) {
      r->reply.set_value(errors::Fail(errors::New("window is not running")));
      continue;
    }
    bool ok = false;
    std::string result = evalScript(interp, r->script, ok);
    if (ok) {
      r->reply.set_value(std::move(result));
    } else {
      r->reply.set_value(errors::Fail(errors::New(std::move(result))));
    }
  }
}

struct HookEvent {
  Tcl_Event header;  // first, as Tcl requires
  std::shared_ptr<EvalHook>* hook;
};

int hookEventProc(Tcl_Event* ev, int flags) {
  // Only in a full event loop (tkwait, vwait, update). Tk also drains window events alone,
  // for instance while a dialog sets its grab before it starts waiting; a script run there
  // could answer the dialog before it listens.
  if (!(flags & TCL_FILE_EVENTS)) return 0;
  auto* e = reinterpret_cast<HookEvent*>(ev);
  std::shared_ptr<EvalHook> hook = std::move(*e->hook);
  delete e->hook;
  e->hook = nullptr;
  serve(*hook);
  return 1;  // Tcl frees the event
}

// An installed launcher carries Tcl's and Tk's script libraries beside its executable: lib/
// beside bin/ (Linux) or Resources beside MacOS (a macOS bundle). Where they are, they are
// named before Tcl_Init and Tk_Init look for them, so that they win over any system location:
// a system's scripts of another patch level than the libraries shipped would not load. A Tk
// that carries its scripts in its own archive (Tk 9) has no such folder and keeps its own.
void useShippedScripts(Tcl_Interp* interp) {
  const char* exe = Tcl_GetNameOfExecutable();
  if (!exe || !*exe) return;
  const std::string_view exePath(exe);
  const std::string dir(exePath.substr(0, exePath.rfind('/')));
  auto holds = [](const std::string& folder, const char* script) {
    struct stat st {};
    return ::stat((folder + "/" + script).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  for (const char* parent : {"/../lib/", "/../Resources/"}) {
    const std::string tcl = dir + parent + "tcl" TCL_VERSION;
    const std::string tk = dir + parent + "tk" TK_VERSION;
    if (holds(tcl, "init.tcl")) {
      Tcl_SetVar(interp, "tcl_library", tcl.c_str(), TCL_GLOBAL_ONLY);
      if (holds(tk, "tk.tcl")) Tcl_SetVar(interp, "tk_library", tk.c_str(), TCL_GLOBAL_ONLY);
      return;
    }
  }
}

}  // namespace

GUI::GUI(std::string title) : title(std::move(title)), hook_(std::make_shared<EvalHook>()) {}

GUI::~GUI() {
  if (interp_) teardown();
}

std::shared_ptr<GUI> New(std::string title) { return std::make_shared<GUI>(std::move(title)); }

errors::Error GUI::Prepare() {
  if (interp_) return {};
  static bool executableFound = false;
  if (!executableFound) {
    // Lets Tcl find its encodings and library scripts (also beside an application bundle).
    const std::string exe = platform::ReportedExecutablePath();
    Tcl_FindExecutable(exe.empty() ? nullptr : exe.c_str());
    executableFound = true;
  }
  Tcl_Interp* interp = Tcl_CreateInterp();
  useShippedScripts(interp);
  if (Tcl_Init(interp) != TCL_OK) {
    errors::Error err = errors::Wrap("start Tcl", errors::New(Tcl_GetStringResult(interp)));
    Tcl_DeleteInterp(interp);
    return err;
  }
  if (Tk_Init(interp) != TCL_OK) {
    errors::Error err = errors::Wrap("start Tk", errors::New(Tcl_GetStringResult(interp)));
    Tcl_DeleteInterp(interp);
    return err;
  }
  interp_ = interp;
  // Decided once from the Tk that is actually running, not from the headers built against.
  bool ok = false;
  tk9_ = evalScript(interp_, "package vsatisfies [package provide Tk] 9", ok) == "1" && ok;
  return {};
}

bool GUI::ConfirmUpdate(const std::string& version) {
  if (!confirmCh.Send(version)) return false;
  return confirmReplyCh.Recv().value_or(false);
}

bool GUI::ConfirmOffline() {
  if (!offlineCh.Send(chans::Signal{})) return false;
  return confirmReplyCh.Recv().value_or(false);
}

void GUI::SetState(const progress::StatePtr& state) {
  if (state) stateCh.TrySend(state);
}

void GUI::SetStatus(const std::string& text) { statusCh.TrySend(text); }

void GUI::SetSizes(const std::string& text) {
  // The newest counts: an older line still waiting in the slot gives way. Never blocks; should
  // the tick take the slot between the two, the line is drawn at the next report.
  if (!sizesCh.TrySend(text)) {
    (void)sizesCh.TryRecv();
    (void)sizesCh.TrySend(text);
  }
}

void GUI::ShowError(const std::string& text, const errors::Error& err) {
  std::string message = err ? errors::Wrap(text, err).Message() : text;
  if (const std::string log = logging::LogFilePath(); !log.empty()) message += "\nЖурнал: " + log;
  errorCh.Send(errors::New(message));
}

void GUI::Show(std::shared_ptr<ui::ExitChan> exit) {
  exitChan = std::move(exit);
  if (errors::Error err = Prepare()) {
    logging::Error("Failed to start UI", {logging::Err(err)});
    teardown();
    return;
  }
  buildWindow();
  if (!startTicker()) {
    teardown();
    return;
  }
  centre();
  {
    std::lock_guard lock(hook_->mu);
    hook_->interp = interp_;
    hook_->thread = Tcl_GetCurrentThread();
  }
  auto waited = eval(interp_, {"tkwait", "window", "."});
  // Destroyed before the loop began (closed during centring): nothing to report.
  if (!waited && Tk_MainWindow(interp_) != nullptr) {
    logging::Error("Tk command failed", {logging::F("command", "tkwait window"), logging::Err(waited.error())});
  }
  teardown();
}

void GUI::buildWindow() {
  Tcl_Interp* in = interp_;
  frameProgress = ".frameProgress";
  progressBar = frameProgress + ".progressBar";
  labelStatus = frameProgress + ".labelStatus";
  labelSizes = frameProgress + ".labelSizes";

  tk(in, {".", "configure", "-padx", "4m", "-pady", "3m"});
  tk(in, {"ttk::frame", frameProgress});
  if (tk9_) {
    tk(in, {"ttk::progressbar", progressBar, "-length", "400"});
  } else {
    tk(in, {"ttk::style", "layout", progressStyle, progressLayout});
    tk(in, {"ttk::progressbar", progressBar, "-length", "400", "-style", progressStyle});
  }
  tk(in, {"ttk::label", labelStatus, "-text", statusPreparing});
  tk(in, {"ttk::label", labelSizes, "-text", "", "-font", "TkSmallCaptionFont"});
  tk(in, {"wm", "title", ".", fmt::format("{} Prelauncher", title)});

  auto logo = [&] {
    Tcl_Obj* data = Tcl_NewByteArrayObj(logoImage.data(), static_cast<int>(logoImage.size()));
    return tk(in, {"image", "create", "photo", "-data", data});
  };
  if (auto icon = logo()) tk(in, {"wm", "iconphoto", ".", *icon});
  const auto picture = logo();
  if (tk9_) {
    tk(in, {"frame", frameImage, "-backgroundimage", picture.value_or(""), "-height", "64", "-width", "64"});
  } else {
    // A label shows the picture where a frame cannot; no border, so it is 64 x 64 as well.
    tk(in, {"label", frameImage, "-image", picture.value_or(""), "-height", "64", "-width", "64", "-borderwidth", "0",
            "-highlightthickness", "0", "-padx", "0", "-pady", "0"});
  }

  tk(in, {"pack", frameProgress, progressBar, labelStatus, "-side", "top", "-anchor", "w", "-pady", "1m"});
  tk(in, {"pack", labelSizes, "-side", "top", "-anchor", "w"});
  tk(in, {"pack", frameImage, frameProgress, "-side", "right", "-padx", "1m", "-pady", "1m", "-ipadx", "1m", "-ipady",
          "1m"});
  tk(in, {"wm", "resizable", ".", "0", "0"});
}

bool GUI::startTicker() {
  // tick runs first, the next run is armed after it returns: ticks never overlap, and none
  // runs while a dialog that tick opened is up.
  const std::string ms = std::to_string(tickerInterval.count());
  Tcl_CreateObjCommand(interp_, "::veldan::tick", &GUI::tickCommand, this, nullptr);
  auto started = eval(interp_, {"proc", "::veldan::ticker", "", "::veldan::tick\nafter " + ms + " ::veldan::ticker"});
  if (started) started = eval(interp_, {"after", ms, "::veldan::ticker"});
  if (!started) {
    logging::Error("Failed to start UI ticker", {logging::Err(started.error())});
    return false;
  }
  return true;
}

void GUI::centre() {
  Tcl_Interp* in = interp_;
  tk(in, {"update"});
  if (!alive()) return;
  auto winfo = [&](const char* what) { return toInt(tk(in, {"winfo", what, "."})); };
  int64_t width = winfo("width");
  int64_t height = winfo("height");
  // Not mapped yet (a window manager may still be placing it): use the size it asks for.
  if (width <= 1) width = winfo("reqwidth");
  if (height <= 1) height = winfo("reqheight");
  const int64_t x = (winfo("screenwidth") - width) / 2;
  const int64_t y = (winfo("screenheight") - height) / 2;
  tk(in, {"wm", "geometry", ".", fmt::format("+{}+{}", x, y)});
}

void GUI::teardown() {
  std::deque<std::shared_ptr<EvalHook::Request>> orphans;
  {
    std::lock_guard lock(hook_->mu);
    hook_->interp = nullptr;
    orphans.swap(hook_->pending);
  }
  for (auto& r : orphans) r->reply.set_value(errors::Fail(errors::New("window is not running")));
  if (interp_) {
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
  }
  // Nobody will take requests any more: let a waiting ShowError or ConfirmUpdate return.
  statusCh.Close();
  sizesCh.Close();
  stateCh.Close();
  errorCh.Close();
  confirmCh.Close();
  offlineCh.Close();
  confirmReplyCh.Close();
}

bool GUI::alive() const {
  if (!interp_ || Tk_MainWindow(interp_) == nullptr) {
    if (interp_) Tcl_ResetResult(interp_);
    return false;
  }
  return true;
}

int GUI::tickCommand(void* self, Tcl_Interp* interp, int /*objc*/, Tcl_Obj* const /*objv*/[]) {
  static_cast<GUI*>(self)->tick();
  Tcl_ResetResult(interp);
  return TCL_OK;
}

void GUI::tick() {
  Tcl_Interp* in = interp_;
  if (!alive()) return;

  if (std::string text = rxStatus(); !text.empty()) {
    tk(in, {labelStatus, "configure", "-text", text});
  }

  if (std::optional<std::string> sizes = rxSizes()) tk(in, {labelSizes, "configure", "-text", *sizes});

  if (progress::StatePtr state = rxState()) {
    const std::string name = state->Bundle ? state->Bundle->Name : std::string();
    tk(in, {labelStatus, "configure", "-text", "Обновляю " + name + "..."});
    const std::string path = state->FilePath();
    // Tk divides by the maximum: 0 would draw garbage, so an empty total shows as 0 of 1.
    const std::string maximum = std::to_string(std::max<uint64_t>(state->TotalSize.load(), 1));
    const std::string value = std::to_string(state->DownloadedSize.load());
    if (tk9_) {
      tk(in, {progressBar, "configure", "-text", path, "-maximum", maximum, "-value", value});
    } else {
      tk(in, {"ttk::style", "configure", progressStyle, "-text", path});
      tk(in, {progressBar, "configure", "-maximum", maximum, "-value", value});
    }
  }

  if (errors::Error err = rxError()) {
    auto shown = eval(in, {"tk_messageBox", "-icon", "error", "-message", err.Message(), "-title", errorTitle});
    // Closing the window while the dialog was up ends the run there; no dismissal to report.
    if (!alive()) return;
    if (!shown)
      logging::Error("Tk command failed", {logging::F("command", "tk_messageBox"), logging::Err(shown.error())});
    // The lifecycle reads one signal; one already waiting says the same, so never block Tk.
    if (exitChan) exitChan->TrySend(chans::Signal{});
  }

  if (!alive()) return;
  if (std::optional<std::string> version = confirmCh.TryRecv()) {
    const std::string message = fmt::format(
        "Доступно обязательное обновление лаунчера ({}).\nНажмите «ОК», чтобы скачать и установить его.", *version);
    confirmReplyCh.Send(askOkCancel(message, updateTitle));
    return;
  }
  if (offlineCh.TryRecv()) confirmReplyCh.Send(askOkCancel(std::string(offlineMessage), offlineTitle));
}

bool GUI::askOkCancel(const std::string& message, std::string_view title) {
  const auto answer =
      eval(interp_, {"tk_messageBox", "-icon", "warning", "-type", "okcancel", "-message", message, "-title", title});
  if (!answer && alive()) {
    logging::Error("Tk command failed", {logging::F("command", "tk_messageBox"), logging::Err(answer.error())});
  }
  return answer && *answer == "ok";
}

std::string GUI::rxStatus() {
  std::string last;
  while (std::optional<std::string> v = statusCh.TryRecv()) last = std::move(*v);
  return last;
}

std::optional<std::string> GUI::rxSizes() {
  std::optional<std::string> last;
  while (std::optional<std::string> v = sizesCh.TryRecv()) last = std::move(*v);
  return last;
}

progress::StatePtr GUI::rxState() {
  progress::StatePtr last;
  while (std::optional<progress::StatePtr> v = stateCh.TryRecv()) last = std::move(*v);
  return last;
}

errors::Error GUI::rxError() {
  // One per tick, never drained: ShowError refills the slot as soon as it is free, so a
  // draining loop would take the next error too and drop the one before it unseen.
  return errorCh.TryRecv().value_or(errors::Error{});
}

errors::Result<std::string> GUI::EvalForTest(const std::string& script) {
  auto request = std::make_shared<EvalHook::Request>();
  request->script = script;
  auto reply = request->reply.get_future();
  {
    std::unique_lock lock(hook_->mu);
    if (!hook_->interp) return errors::Fail(errors::New("window is not running"));
    if (Tcl_GetCurrentThread() == hook_->thread) {
      Tcl_Interp* interp = hook_->interp;
      lock.unlock();
      bool ok = false;
      std::string result = evalScript(interp, script, ok);
      if (!ok) return errors::Fail(errors::New(std::move(result)));
      return result;
    }
    hook_->pending.push_back(request);
    auto* ev = static_cast<HookEvent*>(static_cast<void*>(Tcl_Alloc(sizeof(HookEvent))));
    ev->header.proc = hookEventProc;
    ev->header.nextPtr = nullptr;
    ev->hook = new std::shared_ptr<EvalHook>(hook_);
    Tcl_ThreadQueueEvent(hook_->thread, &ev->header, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(hook_->thread);
  }
  if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return errors::Fail(errors::New("window did not answer"));
  }
  return reply.get();
}

}  // namespace veldan::gui

// Read by LeakSanitizer in sanitised builds only: Tk's fonts leave fontconfig patterns behind
// that no caller can free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
