/*
 * Runs posted handlers on one thread, which a work guard keeps alive while idle until Stop().
 */
#include "app/MainLoop.h"

namespace velm {

MainLoop::MainLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}

MainLoop::~MainLoop() { Stop(); }

void MainLoop::Stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable() && !IsCurrentThread()) thread_.join();
}

}  // namespace velm
