/*
 * Collects the reply into a ReplyRead and then classifies how the reading ended from the byte
 * count, the deadline flag and the error.
 */
#include "client/reply.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>

namespace dhgreet {

asio::awaitable<void> readReply(Socket& socket, ReplyRead* read) {
  while (read->got <= replyBytes) {
    auto [error, n] = co_await socket.async_read_some(
        asio::buffer(read->bytes.data() + read->got, read->bytes.size() - read->got));
    // Added before the error check, so progress includes whatever a failing read delivered.
    read->got += n;
    if (error) {
      read->error = error;
      co_return;
    }
  }
}

ReplyEnd replyEnd(const ReplyRead& read, bool timedOut) {
  if (read.got > replyBytes) return ReplyEnd::tooLong;
  if (read.got < replyBytes) {
    if (timedOut) return ReplyEnd::timedOutShort;
    return read.error == asio::error::eof ? ReplyEnd::closedShort : ReplyEnd::failedShort;
  }
  // The deadline comes before the error, because the cancelled read can leave an error of its own.
  if (timedOut) return ReplyEnd::timedOutAfter;
  return read.error == asio::error::eof ? ReplyEnd::complete : ReplyEnd::failedAfter;
}

}  // namespace dhgreet
