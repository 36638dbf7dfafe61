#include "cmd/window_loop.h"

#include "ui/auto_reconnect.h"
#include "ui/updater.h"

namespace cmd {

base::Status run(ui::Window& window) {
  // Never freed: detached tasks hold references to the records' fields until the process exits.
  auto& updater = *new ui::Updater(ui::NewUpdater(window));
  auto& autoReconnect = *new ui::AutoReconnect(ui::NewAutoReconnect(window));
  for (;;) {
    ui::Event e = window.NextEvent();
    switch (e.kind) {
      case ui::Event::Kind::Close:
        autoReconnect.Cancel();
        return e.err;
      case ui::Event::Kind::Frame: {
        ui::Context gtx = window.BeginFrame(e.frame);
        if (!updater.Done.load()) {
          updater.Layout(gtx);
        } else {
          autoReconnect.Layout(gtx);
          // The window task's one failure: Start could not hand the connect URI to the client.
          if (autoReconnect.Failure) return *autoReconnect.Failure;
        }
        window.Submit();
        break;
      }
      case ui::Event::Kind::Other:
        break;
    }
  }
}

}  // namespace cmd
