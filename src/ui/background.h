#pragma once

// Work of the dashboard that outlives the request it was started by.

#include <functional>

#include "base/context.h"
#include "base/mutex.h"

namespace tavrin::ui {

// Tasks that end with the server, which waits for them. Each is detached and counted, so a long
// run does not pile up finished threads.
class Background {
 public:
  Background() = default;
  ~Background();  // ends and waits for the tasks still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs work in a task of its own; its context ends after 60 s or with EndAndWait.
  void Go(std::function<void(const base::ContextPtr&)> work);
  void EndAndWait();

 private:
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  base::Mutex mu_;
  base::CondVar cv_;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrin::ui
