/*
 * Builds the facts of a made-up request, passes them through the extension and turns the answer
 * into a pass or a failure text. The Exchange reports head, body and end to a CollectingSink,
 * possibly from other threads, so one mutex guards what is gathered. wait() has no time-out: it
 * blocks until finished() has been called.
 */
#include "isapi/import_check.h"

#include <condition_variable>
#include <mutex>

#include "isapi/exchange.h"

namespace quoril::server {
namespace {

// Keeps what the extension sends; the head's headers are dropped (nothing reads them).
class CollectingSink : public ResponseSink, public ExchangeSink {
  public:
    bool write(const void* data, std::size_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the append: 65,535 bytes held plus a full piece makes at most 131,071.
        if (body_.size() < kLongestBody)
            body_.append(static_cast<const char*>(data), std::min<std::size_t>(size, kLongestBody));
        return true;
    }
    bool sendHead(std::string_view status, std::string_view, std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = std::string(status);
        return true;
    }
    void finished(ResponseEnd end) override {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        end_ = end;
        // Under the lock, so wait() cannot return and let the sink be destroyed during the notify.
        changed_.notify_all();
    }
    ImportCheck wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        ImportCheck check;
        check.status = status_;
        check.body = body_;
        // A request that ended without sending a head leaves the status empty, which fails too.
        check.ok = end_ != ResponseEnd::Failed && status_.rfind("204", 0) == 0;
        return check;
    }

  private:
    // A traceback longer than this says what it has to say in its first part.
    static constexpr std::size_t kLongestBody = 64 * 1024;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    ResponseEnd end_ = ResponseEnd::Failed;
    std::string status_;
    std::string body_;
};

}  // namespace

ImportCheck runImportCheck(const Extension& extension, const std::string& scriptPath,
                           const std::string& mount) {
    RequestFacts facts;
    facts.method = "GET";
    facts.version = "HTTP/1.1";
    facts.urlPath = mount;
    facts.target = mount;
    facts.scriptName = mount == "/" ? std::string() : mount;
    facts.scriptPath = scriptPath;
    facts.remoteAddress = "127.0.0.1";
    facts.localAddress = "127.0.0.1";
    CollectingSink sink;
    Exchange exchange(std::move(facts), BodyStore(), 0, sink, sink);
    const DWORD result = extension.handle(exchange.ecb());
    // Any other result means the request ended within the call, so it is marked done here and
    // wait() returns at once.
    if (result != HSE_STATUS_PENDING) sink.finished(Exchange::endOf(result));
    return sink.wait();
}

}  // namespace quoril::server
