// Asio types whose asynchronous operations, awaited in a coroutine, complete
// with a tuple (error, result...) instead of throwing. Errors stay values:
// every `co_await` is followed by a test of the error it returned.
#ifndef DHGREET_TRANSPORT_IO_H_
#define DHGREET_TRANSPORT_IO_H_

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace dhgreet {

using UseTuple = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;

// An executor on which operations default to UseTuple.
using TupleExecutor = UseTuple::executor_with_default<asio::any_io_executor>;

using Socket = UseTuple::as_default_on_t<asio::ip::tcp::socket>;
using Acceptor = UseTuple::as_default_on_t<asio::ip::tcp::acceptor>;
using Resolver = UseTuple::as_default_on_t<asio::ip::tcp::resolver>;
using Timer = UseTuple::as_default_on_t<asio::steady_timer>;

// Whether Asio's backend waits for a socket to be ready and then makes the
// call itself (epoll), rather than handing the operation to the system to
// complete (io_uring, Windows' completion ports). Only the former wants
// non-blocking sockets: on io_uring Asio turns a non-blocking socket's
// reads into a wait for readiness followed by a call, which in Asio 1.22
// reports the end of stream with the wait's result as its byte count, and
// tries a cancelled read again instead of ending it.
//
// Whether a wait for a listener to be readable is one of the backend's own
// operations (epoll, io_uring), so that an accept loop can wait and then
// take the listener's queue itself; on Windows Asio would serve the wait
// from a thread of its own running select, and accepts through the
// completion port instead.
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT) || defined(ASIO_HAS_IOCP)
inline constexpr bool readinessBackend = false;
#else
inline constexpr bool readinessBackend = true;
#endif
#if defined(ASIO_HAS_IOCP)
inline constexpr bool listenerWaitsNatively = false;
#else
inline constexpr bool listenerWaitsNatively = true;
#endif

}  // namespace dhgreet

#endif  // DHGREET_TRANSPORT_IO_H_
