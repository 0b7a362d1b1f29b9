#include "devices/SerialHandler.h"

#include <sys/ioctl.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <stdexcept>

#include "common/HarUtils.h"
#include "common/SerialPortOpen.h"
#include "devices/DeviceIo.h"
#include "devices/ReceivedText.h"
#include "devices/SerialPort.h"
#include "runtime/EventLog.h"

namespace velm {

namespace asio = boost::asio;

namespace {

constexpr const char* kParametersError = "Serial Port required parameters were not specified or are invalid";
// Received text waiting for its terminator is sent anyway beyond this size, so a device that never sends
// the terminator cannot grow it without end.
constexpr std::size_t kMaxReceived = 1 << 20;
// Bytes accepted for writing and not yet written; a page writing faster than the line gets an error.
constexpr std::size_t kMaxPendingWrite = 4 << 20;
// Follow-ups that wait while the port opens.
constexpr std::size_t kMaxWaitingFollowUps = 256;

std::string OpenTimeoutText(const std::string& port) {
  return "Could not open the port " + port + ". Timeout";
}

}  // namespace

std::optional<TSerialRequest> ParseSerialRequest(const json& data) {
  TSerialRequest request;
  request.Port = JsonString(data, "port");
  const std::int64_t baud = JsonInt(data, "baud_rate", 0);
  const std::int64_t dataBits = JsonInt(data, "data_bits", -1);
  const std::int64_t flow = JsonInt(data, "flow_control", -1);
  const std::int64_t parity = JsonInt(data, "parity", -1);
  const std::int64_t stopBits = JsonInt(data, "stop_bits", -1);
  // A negative or absurd rate cannot be set on any line: treated as invalid like 0.
  if (request.Port.empty() || baud <= 0 || baud > 100000000) return std::nullopt;
  if (dataBits < 0 || dataBits > 3 || flow < 0 || flow > 2 || parity < 0 || parity > 4 || stopBits < 0 ||
      stopBits > 2)
    return std::nullopt;
  request.Params.BaudRate = static_cast<long>(baud);
  request.Params.DataBits = 8 - static_cast<int>(dataBits);
  request.Params.FlowControl = static_cast<TFlowControl>(flow);
  request.Params.Parity = static_cast<TParity>(parity);
  request.Params.StopBits = static_cast<TStopBits>(stopBits);
  request.Terminator = JsonString(data, "end", "\r\n");
  return request;
}

// The port side of a session. Everything below runs on the device I/O thread, except the three entry
// points that post to it (Begin, Apply, Close). It reports to its handler through a weak pointer: a handler
// that is gone gets nothing, and sends are safe from this thread.
class TSerialSession : public std::enable_shared_from_this<TSerialSession> {
 public:
  TSerialSession(std::shared_ptr<TDeviceIo> io, TSerialRequest request, std::weak_ptr<Subscriber> owner)
      : io_(std::move(io)),
        request_(std::move(request)),
        owner_(std::move(owner)),
        port_(io_->Context()),
        retry_(io_->Context()) {}

  void Begin() {
    asio::post(io_->Context(), [self = shared_from_this()] {
      self->deadline_ = std::chrono::steady_clock::now() + self->io_->Settings().SerialOpenLimit;
      self->TryOpen();
    });
  }
  void Apply(json message) {
    asio::post(io_->Context(),
               [self = shared_from_this(), message = std::move(message)] { self->OnFollowUp(message); });
  }
  void Close() {
    asio::post(io_->Context(), [self = shared_from_this()] { self->CloseOnDeviceThread(); });
  }
  // Closes the port and returns once it is closed, so that a page that hears the end of its session finds
  // the port free for its next one (a held port fails an open at once). The device thread never blocks,
  // so the wait is short; a context that no longer runs (the agent stopping) is not waited for long.
  void CloseAndWait() {
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(io_->Context(), [self = shared_from_this(), closed] {
      self->CloseOnDeviceThread();
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
  }

 private:
  // One open attempt. A port that is not there yet is tried again after a pause until the deadline; one
  // held by another session, a print job or another program fails at once, as do names a page may not
  // open.
  void TryOpen() {
    if (closed_) return;
    TSerialOpen opened = OpenSerialDevice(request_.Port);
    if (opened.outcome == TSerialOpen::Opened) {
      std::string error;
      if (!ConfigureSerialPort(opened.fd.Get(), request_.Params, error)) {
        logger().Warning("Serial port " + opened.path + " refused its settings: " + error);
        return Fail(OpenTimeoutText(request_.Port));
      }
      port_.assign(opened.fd.Release());
      open_ = true;
      Send(json{{"result", "Open"}});
      Read();
      while (!waiting_.empty() && open_) {
        OnFollowUp(waiting_.front());
        waiting_.pop_front();
      }
      return;
    }
    if (opened.outcome != TSerialOpen::Missing) {
      logger().Info("Serial port " + request_.Port + " was not opened: " + opened.reason);
      return Fail(OpenTimeoutText(request_.Port));
    }
    if (std::chrono::steady_clock::now() + io_->Settings().SerialRetryPause >= deadline_)
      return Fail(OpenTimeoutText(request_.Port));
    retry_.expires_after(io_->Settings().SerialRetryPause);
    retry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->TryOpen();
    });
  }

  void Read() {
    port_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
  }

  void OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      // The device went away (a pseudo-terminal whose other side closed reads EIO): what was received is
      // still delivered, then the session ends instead of reading a dead port forever.
      if (!received_.empty()) Deliver();
      return Fail("ComPort error: " +
                  (ec == asio::error::eof ? std::string("the port was closed") : ec.message()));
    }
    received_.append(buffer_.data(), n);
    const bool release = request_.Terminator.empty() ||
                         received_.find(request_.Terminator) != std::string::npos ||
                         received_.size() >= kMaxReceived;
    if (release) Deliver();
    Read();
  }

  void Deliver() {
    Send(ReceivedData(received_));
    received_.clear();
  }

  void OnFollowUp(const json& message) {
    if (closed_) return;
    if (!open_) {
      if (waiting_.size() >= kMaxWaitingFollowUps)
        return Report("ComPort error: too many messages while the port is opening");
      waiting_.push_back(message);
      return;
    }
    // Modem lines only without flow control; otherwise the driver owns them and the request is ignored.
    if (request_.Params.FlowControl == TFlowControl::None) {
      if (JsonHas(message, "rts", json::value_t::boolean))
        SetLine(TIOCM_RTS, "RTS", message["rts"].get<bool>());
      if (message.contains("cts")) QueryLine(TIOCM_CTS, "CTS", "cts");
      if (JsonHas(message, "dtr", json::value_t::boolean))
        SetLine(TIOCM_DTR, "DTR", message["dtr"].get<bool>());
      if (message.contains("dsr")) QueryLine(TIOCM_DSR, "DSR", "dsr");
    }
    if (std::string text = JsonString(message, "data"); !text.empty()) Write(std::move(text));
  }

  // A device without modem lines (pseudo-terminals) answers ENOTTY: the page learns it, the session stays.
  void SetLine(int line, const char* name, bool on) {
    if (const int error = SetModemLine(port_.native_handle(), line, on); error != 0)
      Report(ModemLineError(name, error));
  }
  void QueryLine(int line, const char* name, const char* member) {
    bool on = false;
    if (const int error = GetModemLine(port_.native_handle(), line, on); error != 0)
      return Report(ModemLineError(name, error));
    Send(json{{member, on}});
  }

  void Write(std::string text) {
    if (pendingWrite_ + text.size() > kMaxPendingWrite)
      return Report("ComPort error: too much data is waiting to be written");
    pendingWrite_ += text.size();
    writes_.push_back(std::move(text));
    if (writes_.size() == 1) WriteNext();
  }
  void WriteNext() {
    asio::async_write(port_, asio::buffer(writes_.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        if (self->closed_) return;
                        self->pendingWrite_ -= self->writes_.front().size();
                        self->writes_.pop_front();
                        if (ec) {
                          // Reported rather than lost silently; the read side ends the session if the
                          // device has gone.
                          self->Report("ComPort error: could not write to the port: " + ec.message());
                          self->pendingWrite_ = 0;
                          self->writes_.clear();
                          return;
                        }
                        if (!self->writes_.empty()) self->WriteNext();
                      });
  }

  void CloseOnDeviceThread() {
    closed_ = true;
    retry_.cancel();
    boost::system::error_code ignored;
    port_.close(ignored);  // the descriptor's lock goes with it
  }

  void Send(json data) {
    if (auto owner = owner_.lock()) owner->SendResult(std::move(data), false);
  }
  void Report(const std::string& text) {
    if (auto owner = owner_.lock()) owner->ReportError(text, 2);
  }
  void Fail(const std::string& text) {
    closed_ = true;
    boost::system::error_code ignored;
    port_.close(ignored);
    if (auto owner = owner_.lock()) {
      owner->ReportError(text, 2);
      owner->Finish();
    }
  }

  const std::shared_ptr<TDeviceIo> io_;  // keeps the context alive as long as the session
  const TSerialRequest request_;
  const std::weak_ptr<Subscriber> owner_;
  asio::posix::stream_descriptor port_;
  asio::steady_timer retry_;
  std::chrono::steady_clock::time_point deadline_;
  bool open_ = false;
  bool closed_ = false;
  std::array<char, 4096> buffer_{};
  std::string received_;
  std::deque<json> waiting_;
  std::deque<std::string> writes_;
  std::size_t pendingWrite_ = 0;
};

TSerialHandler::TSerialHandler(SubscriberManager& manager, int code, std::string id)
    : TSubscriber(CreateWithWatchers{}, manager, code, std::move(id)) {}

TSerialHandler::~TSerialHandler() {
  if (session_) session_->Close();
}

void TSerialHandler::Start(TMessageData data) {
  if (StartsWith(GetBranding().ProductName, "Inkway")) {
    ReportError("Feature not supported for Inkway", 2);
    return Finish();
  }
  const json request = IsJson(data) ? std::get<json>(data) : json::object();
  std::optional<TSerialRequest> parsed = ParseSerialRequest(request);
  if (!parsed) {
    ReportError(kParametersError, 2);
    return Finish();
  }
  auto io = Services->Get<TDeviceIo>();
  if (!io) throw std::runtime_error("Serial ports are not available in this agent");
  {
    std::lock_guard lock(slotLock_);
    slot_ = io->AcquireSession();
  }
  if (!HasSlot()) {
    ReportError("Too many port and TCP sessions are open in this agent; close one and try again", 2);
    return Finish();
  }
  session_ = std::make_shared<TSerialSession>(std::move(io), std::move(*parsed), weak_from_this());
  OnData = [this](TMessageData& message) { OnFollowUp(message); };
  session_->Begin();
}

void TSerialHandler::OnFollowUp(TMessageData& data) {
  // Binary follow-ups carry nothing for a port session.
  if (!IsJson(data)) return;
  const json& message = std::get<json>(data);
  if (JsonBool(message, "close")) {
    session_->CloseAndWait();
    return Finish();
  }
  session_->Apply(message);
}

void TSerialHandler::Finish() {
  std::shared_ptr<void> place;
  {
    std::lock_guard lock(slotLock_);
    place.swap(slot_);
  }
  place.reset();
  TSubscriber::Finish();
}

bool TSerialHandler::HasSlot() {
  std::lock_guard lock(slotLock_);
  return slot_ != nullptr;
}

}  // namespace velm
