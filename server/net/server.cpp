/*
 * Takes over listening sockets, accepts on them and hands connections in turn to network threads,
 * each running one io_context. adopt comes before run, which posts the first accept of the
 * acceptors it finds and starts the threads last. Acceptors and timers live on io_, and an accept
 * or timer handler starts its own successor until it is stopped. stop ends accepting and then
 * stops the live connections; join ends the contexts and waits for the threads.
 */
#include "net/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "http/response_buffer.h"
#include "net/connection.h"
#include "net/free_memory.h"
#include "net/tls.h"

namespace quoril::server {

namespace net = boost::asio;
using boost::system::error_code;

// The retry timer shares the acceptor's strand, so its handler cannot overlap an accept handler of
// the same acceptor.
Server::Acceptor::Acceptor(net::io_context& io)
    : acceptor(net::make_strand(io)), retry(acceptor.get_executor()) {}

Server::Server(const ServerOptions& options, const ScriptMap& scripts, AccessLog& accessLog)
    : options_(options),
      scripts_(scripts),
      accessLog_(accessLog),
      responseBudget_(ResponseBuffer::kProcessMemoryBytes, options.responseBufferTotal) {}

// The threads run handlers that use this object, so they must have ended before its members go.
Server::~Server() { join(); }

// On failure the sockets already taken over stay in acceptors_; the failing one and those after it
// are still held by the vector.
bool Server::adopt(std::vector<ListeningSocket> sockets, std::string& error) {
    for (ListeningSocket& socket : sockets) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        // The family is asked of the descriptor itself; a failed call gives AF_UNSPEC, which the
        // check below refuses.
        const int family =
            ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) == 0
                ? storage.ss_family
                : AF_UNSPEC;
        if (family != AF_INET && family != AF_INET6 && family != AF_UNIX) {
            error = "cannot serve on " + socket.address().text() + ": not a stream socket";
            return false;
        }
        auto acceptor = std::make_unique<Acceptor>(io_);
        if (socket.address().tls) {
            // A bad certificate or key is reported at start, before anything is served.
            if (!tlsContext_ && !(tlsContext_ = makeTlsContext(options_.tls, error))) return false;
            // A plain pointer: tlsContext_ owns the one context that all TLS acceptors share, and
            // reloadTls must redirect it.
            acceptor->tls = tlsContext_.get();
        }
        error_code ec;
        const std::string url = socket.url();
        acceptor->acceptor.assign(
            net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), socket.fd(),
            ec);
        if (ec) {
            error = "cannot serve on " + socket.address().text() + ": " + ec.message();
            return false;
        }
        acceptor->copy = socket.copy();
        acceptor->copies = socket.copies();
        // The closed acceptor alone could not be bound again: the address and copy number are kept
        // without a descriptor (-1) for resumeCopiesOf.
        if (socket.copies() > 1) {
            acceptor->suspended.emplace(-1, socket.address());
            acceptor->suspended->setCopy(socket.copy(), socket.copies());
        }
        // Since the assign succeeded the acceptor owns the descriptor; without this both would.
        socket.release();
        // Copies of one address share its URL, so four copies add one entry.
        if (acceptor->copy == 0) urls_.push_back(url);
        acceptors_.push_back(std::move(acceptor));
    }
    return true;
}

// A context that cannot be built leaves the old one in use; without TLS there is nothing to reload
// and that counts as success.
bool Server::reloadTls(std::string& error) {
    if (!tlsContext_) return true;
    std::unique_ptr<net::ssl::context> fresh = makeTlsContext(options_.tls, error);
    if (!fresh) return false;
    // The acceptors are redirected before the assignment below destroys the old context, so none
    // is left pointing to it.
    for (auto& acceptor : acceptors_) {
        if (acceptor->tls) acceptor->tls = fresh.get();
    }
    tlsContext_ = std::move(fresh);
    return true;
}

// The accept handler reads this pointer without a lock, so it is set before run.
void Server::countInto(WorkerCounters& counters) {
    counters_ = &counters;
    waiting_.mirrorInto(&counters.queued);
}

void Server::run(Extension& extension, unsigned threads) {
    extension_ = &extension;
    // Keeps io_ running while it has nothing to do; join lets it go.
    work_.emplace(io_.get_executor());
    for (auto& acceptor : acceptors_) {
        Acceptor* a = acceptor.get();
        net::post(a->acceptor.get_executor(), [this, a] { accept(*a); });
    }
    if (options_.requestTimeout.count() > 0) {
        watchdog_.emplace(net::make_strand(io_));
        watch();
    }
    trimmer_.emplace(net::make_strand(io_));
    trimLater();
    if (loads_ && loads_->active()) {
        balancer_.emplace(net::make_strand(io_));
        balanceLater(std::chrono::milliseconds(50));
    }
    // The relay spends another core's time to shorten the worker's: worth it while the worker is
    // what every request waits for and other cores are free, not in a web garden, whose workers
    // use every core.
    if (options_.processes == 1) relay_.start();
    // The first thread runs io_, so 4 threads need 3 more contexts. The list must be complete
    // before a thread starts: accept reads its size without a lock.
    for (unsigned i = 1; i < threads; ++i) {
        moreIo_.push_back(std::make_unique<net::io_context>(1));
        moreWork_.push_back(net::make_work_guard(*moreIo_.back()));
    }
    for (unsigned i = 0; i < threads; ++i) {
        net::io_context& io = i == 0 ? io_ : *moreIo_[i - 1];
        threads_.emplace_back([&io] {
            markNetworkThread();
            io.run();
        });
    }
}

// The garden's connections spread evenly within a few ticks of a burst of new ones; a worker
// without connections looks less often.
void Server::balanceLater(std::chrono::milliseconds delay) {
    balancer_->expires_after(delay);
    balancer_->async_wait([this](error_code ec) {
        if (ec) return;
        if (!accepting_.load(std::memory_order_acquire)) {
            // Stopped or recycled: its connections end anyway, and the others take the new ones.
            loads_->forget(slot_);
            state_.letGo(0);
            return;
        }
        const auto count = static_cast<unsigned>(state_.count());
        // The number to let go is passed to state_, whose takeLetGo a response may ask when it
        // decides on keep-alive: connections are given up at the end of a response, not cut.
        const unsigned letGo = loads_->update(slot_, count);
        state_.letGo(letGo);
        // The last count keeps the quick pace for one more look: with nothing to let go, counts of
        // 3, 0, 0 give delays of 50, 50 and 250 ms.
        const bool holding = letGo > 0 || count > 0 || lastCount_ > 0;
        lastCount_ = count;
        balanceLater(std::chrono::milliseconds(holding ? 50 : 250));
    });
}

// Looks for requests past --request-timeout a few times per time-out.
void Server::watch() {
    // A time-out of 5 s is checked every 500 ms; 100 ms would give 10 and is raised to 20, 30 s
    // would give 3 s and is cut to 1 s. A request can thus overrun by about one period.
    const auto period = std::clamp<Millis>(options_.requestTimeout / 10, Millis(20), Millis(1000));
    watchdog_->expires_after(period);
    watchdog_->async_wait([this](error_code ec) {
        if (ec) return;
        const auto cutoff = std::chrono::steady_clock::now() - options_.requestTimeout;
        std::size_t count = 0;
        for (auto& connection : state_.snapshot()) {
            if (connection->timeOutIfDispatchedBefore(cutoff)) ++count;
        }
        if (count > 0 && timedOut_) timedOut_(count);
        watch();
    });
}

// Once a second: memory a burst left free goes back to the system.
void Server::trimLater() {
    trimmer_->expires_after(std::chrono::seconds(1));
    trimmer_->async_wait([this](error_code ec) {
        if (ec) return;
        returnFreeMemory();
        trimLater();
    });
}

void Server::accept(Acceptor& a) {
    // With two more contexts the turns go 0, 1, 2, 0, where 0 is io_. The new socket is bound to
    // that context from the start.
    const unsigned turn = nextIo_++ % (moreIo_.size() + 1);
    net::io_context& io = turn == 0 ? io_ : *moreIo_[turn - 1];
    // One thread runs each io_context, so a connection's handlers never overlap without a strand,
    // whose type-erased executor would cost allocations on every post.
    a.acceptor.async_accept(
        io.get_executor(), [this, &a](error_code ec, Connection::Socket socket) {
            if (ec) {
                // A closed acceptor ends its chain of accepts here; any other error must start a
                // new one, or the address would go unserved.
                if (state_.stopping() || !a.acceptor.is_open()) return;
                // Out of descriptors or similar: try again shortly rather than spin.
                a.retry.expires_after(std::chrono::milliseconds(50));
                a.retry.async_wait([this, &a](error_code waitError) {
                    if (!waitError && !state_.stopping()) accept(a);
                });
                return;
            }
            // At the limit a waiting connection makes way for the new one; only when none can be
            // shed is the new one closed. Accepting goes on either way.
            if (state_.count() >= options_.maxConnections && !shedOldest()) {
                socket.close(ec);
            } else {
                ConnectionEnv env{options_,   scripts_, *extension_, accessLog_, state_,
                                  mimeTypes_, waiting_, relay_,      *counters_, responseBudget_};
                std::make_shared<Connection>(std::move(socket), env, a.tls)->start();
            }
            // A connection accepted as the acceptor closed is served all the same.
            if (state_.stopping() || !a.acceptor.is_open()) return;
            accept(a);
        });
}

// Picks the connection with the smallest non-zero waitingSince: of 0, 70 and 40 it takes 40, as 0
// means not waiting. The connections run on other threads meanwhile, so shed gets the time seen
// here and may refuse; after three refusals the search gives up.
bool Server::shedOldest() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::shared_ptr<Connection> oldest;
        std::int64_t since = 0;
        for (auto& connection : state_.snapshot()) {
            const std::int64_t s = connection->waitingSince();
            if (s != 0 && (since == 0 || s < since)) {
                since = s;
                oldest = std::move(connection);
            }
        }
        if (!oldest) return false;
        if (oldest->shed(since)) return true;
        // It moved on meanwhile: look again.
    }
    return false;
}

// Slot 6 of an address with 4 copies keeps copy 2; an address with a single socket is kept by
// every slot. This destroys acceptors to which posted accepts hold plain pointers, so it belongs
// before run.
void Server::keepCopiesOf(unsigned slot) {
    std::vector<std::unique_ptr<Acceptor>> kept;
    for (auto& acceptor : acceptors_) {
        if (acceptor->copies > 1 && acceptor->copy != slot % acceptor->copies) {
            error_code ec;
            acceptor->acceptor.close(ec);
        } else {
            kept.push_back(std::move(acceptor));
        }
    }
    acceptors_ = std::move(kept);
}

// Unlike keepCopiesOf, this closes the slot's own copies and keeps their Acceptor objects, so that
// resumeCopiesOf can open them again.
void Server::suspendCopiesOf(unsigned slot) {
    for (auto& a : acceptors_) {
        if (a->copies <= 1 || a->copy != slot % a->copies || !a->acceptor.is_open()) continue;
        error_code ec;
        a->acceptor.close(ec);
    }
}

// Copies still open are skipped, so after a failure another call continues with those not yet
// reopened. It only opens them: run starts the accepts.
bool Server::resumeCopiesOf(unsigned slot, std::string& error) {
    for (auto& a : acceptors_) {
        if (a->copies <= 1 || a->copy != slot % a->copies || a->acceptor.is_open()) continue;
        ListeningSocket socket;
        if (!bindCopyAgain(*a->suspended, socket, error)) return false;
        error_code ec;
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length);
        a->acceptor.assign(net::generic::stream_protocol(storage.ss_family, IPPROTO_TCP),
                           socket.fd(), ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        socket.release();
    }
    return true;
}

// Closes directly instead of through the strands, so no network thread may be using the acceptors.
void Server::closeListeners() {
    for (auto& acceptor : acceptors_) {
        error_code ec;
        acceptor->acceptor.close(ec);
    }
}

void Server::stopAccepting() {
    // Set before the slot is forgotten: a balancing tick already past its check may report a load
    // once more, and the next tick then sees the flag and forgets it again.
    accepting_.store(false, std::memory_order_release);
    if (loads_) loads_->forget(slot_);
    std::vector<std::future<void>> closed;
    for (auto& acceptor : acceptors_) {
        Acceptor* a = acceptor.get();
        // Shared with the handlers, which may still run after the wait below has given up.
        auto done = std::make_shared<std::promise<void>>();
        closed.push_back(done->get_future());
        net::post(a->acceptor.get_executor(), [a, done] {
            error_code ec;
            a->acceptor.close(ec);
            a->retry.cancel();
            // A connection accepted just before the close has its handler queued ahead of this:
            // once this runs, every accepted connection is among the live ones.
            net::post(a->acceptor.get_executor(), [done] { done->set_value(); });
        });
    }
    // Without threads nothing runs the posted handlers, and the wait would last to its deadline.
    if (threads_.empty()) return;
    // One deadline for all acceptors, so the wait is two seconds in total. Called on the thread
    // that runs io_, it would block the very handlers it waits for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& future : closed) future.wait_until(deadline);
}

// The order matters: the flag keeps accept handlers from starting another accept, and the snapshot
// comes after the wait so that connections accepted last are in it.
void Server::stop() {
    state_.beginStopping();
    stopAccepting();
    for (auto& connection : state_.snapshot()) connection->stop();
}

void Server::join() {
    // Timers are not safe to use from two threads at once, so each is cancelled on its own strand.
    if (watchdog_) net::post(watchdog_->get_executor(), [this] { watchdog_->cancel(); });
    if (trimmer_) net::post(trimmer_->get_executor(), [this] { trimmer_->cancel(); });
    if (balancer_) net::post(balancer_->get_executor(), [this] { balancer_->cancel(); });
    // What it still holds reaches the network threads before they stop.
    relay_.stop();
    work_.reset();
    // Makes run return without waiting for pending handlers, so whatever should end in order must
    // have ended before join.
    io_.stop();
    moreWork_.clear();
    for (auto& io : moreIo_) io->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // A second call, such as the destructor's after an explicit join, finds no thread to wait for.
    threads_.clear();
}

}  // namespace quoril::server
