#include "app/ops.h"

namespace app {

// The update sequence takes no stop token yet: a close waits until it returns.
base::Status RunUpdatePhase(std::stop_token, base::Channel<update::State>& state,
                            const base::Result<std::string>& executable) {
  return update::Update(state, executable);
}

}  // namespace app
