// The errors that sessions and streams report; callers tell them apart with base::Is.
#pragma once

#include "base/error.h"

namespace internal::multiplexer {

const base::Error& ErrSessionShutdown();         // "session shutdown"
const base::Error& ErrStreamClosed();            // "stream closed"
const base::Error& ErrStreamReset();             // "stream reset"
const base::Error& ErrEof();                     // "EOF": the peer closed its side of the stream
const base::Error& ErrUnexpectedEof();           // "unexpected EOF": a frame was cut short
const base::Error& ErrConnectionReset();         // "connection reset by peer"
const base::Error& ErrTimeout();                 // "i/o deadline reached"
const base::Error& ErrKeepAliveTimeout();        // "keepalive timeout"
const base::Error& ErrConnectionWriteTimeout();  // "connection write timeout"
const base::Error& ErrRemoteGoAway();            // "remote end is not accepting connections"
const base::Error& ErrStreamsExhausted();        // "streams exhausted"
const base::Error& ErrInvalidVersion();          // "invalid protocol version"
const base::Error& ErrInvalidMsgType();          // "invalid msg type"
const base::Error& ErrInvalidStreamId();         // "invalid stream id"
const base::Error& ErrDuplicateStream();         // "duplicate stream initiated"
const base::Error& ErrRecvWindowExceeded();      // "recv window exceeded"
const base::Error& ErrUnexpectedFlag();          // "unexpected flag"
const base::Error& ErrRemoteProtocolError();     // "remote reported a protocol error"
const base::Error& ErrRemoteInternalError();     // "remote reported an internal error"
const base::Error& ErrUnexpectedGoAway();        // "unexpected go away received"

}  // namespace internal::multiplexer
