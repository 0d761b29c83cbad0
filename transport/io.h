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

}  // namespace dhgreet

#endif  // DHGREET_TRANSPORT_IO_H_
