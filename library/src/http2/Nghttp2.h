// The few libnghttp2 calls whose signatures changed upstream, behind one set of names. Since
// 1.61 the ssize_t forms (mem_recv, mem_send, submit_response, submit_request and their data
// providers, the HPACK encoder's deflate) are deprecated in favour of nghttp2_ssize ones; a newer
// distribution's library would otherwise warn on every call and break a -Werror build. Everything
// else of nghttp2 is called directly.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

namespace kestrune::http2::ng {

#if NGHTTP2_VERSION_NUM >= 0x013d00
using SignedSize = nghttp2_ssize;
using DataProvider = nghttp2_data_provider2;

inline SignedSize memRecv(nghttp2_session* session, const uint8_t* data, size_t size) {
    return nghttp2_session_mem_recv2(session, data, size);
}
inline SignedSize memSend(nghttp2_session* session, const uint8_t** data) {
    return nghttp2_session_mem_send2(session, data);
}
inline int submitResponse(nghttp2_session* session, int32_t stream, const nghttp2_nv* fields,
                          size_t count, const DataProvider* body) {
    return nghttp2_submit_response2(session, stream, fields, count, body);
}
inline int32_t submitRequest(nghttp2_session* session, const nghttp2_nv* fields, size_t count,
                             const DataProvider* body, void* streamData) {
    return nghttp2_submit_request2(session, nullptr, fields, count, body, streamData);
}
inline SignedSize deflate(nghttp2_hd_deflater* deflater, uint8_t* out, size_t size,
                          const nghttp2_nv* fields, size_t count) {
    return nghttp2_hd_deflate_hd2(deflater, out, size, fields, count);
}
#else
using SignedSize = ssize_t;
using DataProvider = nghttp2_data_provider;

inline SignedSize memRecv(nghttp2_session* session, const uint8_t* data, size_t size) {
    return nghttp2_session_mem_recv(session, data, size);
}
inline SignedSize memSend(nghttp2_session* session, const uint8_t** data) {
    return nghttp2_session_mem_send(session, data);
}
inline int submitResponse(nghttp2_session* session, int32_t stream, const nghttp2_nv* fields,
                          size_t count, const DataProvider* body) {
    return nghttp2_submit_response(session, stream, fields, count, body);
}
inline int32_t submitRequest(nghttp2_session* session, const nghttp2_nv* fields, size_t count,
                             const DataProvider* body, void* streamData) {
    return nghttp2_submit_request(session, nullptr, fields, count, body, streamData);
}
inline SignedSize deflate(nghttp2_hd_deflater* deflater, uint8_t* out, size_t size,
                          const nghttp2_nv* fields, size_t count) {
    return nghttp2_hd_deflate_hd(deflater, out, size, fields, count);
}
#endif

// The data read callback's signature for the provider type above.
using ReadCallbackResult = SignedSize;

} // namespace kestrune::http2::ng
