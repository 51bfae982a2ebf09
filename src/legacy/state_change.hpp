// The load-change-save pattern every state-changing operation follows: under `mu`, load
// `state.json`, change the record, save it. The answer is the record as it now stands and the
// error, if any: a failed validation returns the record as loaded and saves nothing; a failed
// save returns the changed record (which the file does not hold) with the save's error.
#pragma once

#include <mutex>
#include <optional>

#include "legacy/legacy_app.hpp"

namespace vlm {

struct StateChange {
  AppState state;
  std::optional<Error> error;

  // The form bound methods answer: the record, or the error's text.
  Result<AppState> asResult() const {
    if (error) return std::unexpected(*error);
    return state;
  }
};

// `change(AppState&) -> Result<>` edits the loaded record; its error cancels the save.
template <typename F>
StateChange changeState(LegacyApp& app, F&& change) {
  std::lock_guard lock(app.mu);
  AppState loaded = app.loadStateLocked();
  AppState next = loaded;
  if (Result<> ok = change(next); !ok) return {std::move(loaded), ok.error()};
  Result<> saved = app.saveStateLocked(next);
  if (!saved) return {std::move(next), saved.error()};
  return {std::move(next), std::nullopt};
}

}  // namespace vlm
