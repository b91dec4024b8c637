/*
 * Defines the accessors for the errors that sessions and streams report, all generated by one
 * macro. Each accessor builds its error on the first call and returns a reference to that same
 * object on every later one.
 */
#include "internal/multiplexer/errors.h"

namespace internal::multiplexer {

// The object is allocated with new and never deleted, so the returned reference stays valid even
// while other statics are destroyed at exit. Initialisation of a function-local static is
// thread-safe, so concurrent first calls still create one object.
#define OV_MUX_ERROR(name, text)                                           \
  const base::Error& name() {                                              \
    static const base::Error* err = new base::Error(base::NewError(text)); \
    return *err;                                                           \
  }

OV_MUX_ERROR(ErrSessionShutdown, "session shutdown")
OV_MUX_ERROR(ErrStreamClosed, "stream closed")
OV_MUX_ERROR(ErrStreamReset, "stream reset")
OV_MUX_ERROR(ErrEof, "EOF")
OV_MUX_ERROR(ErrUnexpectedEof, "unexpected EOF")
OV_MUX_ERROR(ErrConnectionReset, "connection reset by peer")
OV_MUX_ERROR(ErrTimeout, "i/o deadline reached")
OV_MUX_ERROR(ErrKeepAliveTimeout, "keepalive timeout")
OV_MUX_ERROR(ErrConnectionWriteTimeout, "connection write timeout")
OV_MUX_ERROR(ErrRemoteGoAway, "remote end is not accepting connections")
OV_MUX_ERROR(ErrStreamsExhausted, "streams exhausted")
OV_MUX_ERROR(ErrInvalidVersion, "invalid protocol version")
OV_MUX_ERROR(ErrInvalidMsgType, "invalid msg type")
OV_MUX_ERROR(ErrInvalidStreamId, "invalid stream id")
OV_MUX_ERROR(ErrDuplicateStream, "duplicate stream initiated")
OV_MUX_ERROR(ErrRecvWindowExceeded, "recv window exceeded")
OV_MUX_ERROR(ErrUnexpectedFlag, "unexpected flag")
OV_MUX_ERROR(ErrRemoteProtocolError, "remote reported a protocol error")
OV_MUX_ERROR(ErrRemoteInternalError, "remote reported an internal error")
OV_MUX_ERROR(ErrUnexpectedGoAway, "unexpected go away received")

#undef OV_MUX_ERROR

}  // namespace internal::multiplexer
