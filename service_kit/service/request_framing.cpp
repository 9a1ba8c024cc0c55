#include "request_framing.h"

#include <utility>

namespace tarnwick::serving {

RequestFraming::RequestFraming(Handler* handler, size_t connection, DWORD maxPayload, DWORD chunk)
    : handler_(handler), connection_(connection), maxPayload_(maxPayload), chunk_(chunk ? chunk : 1)
{
}

BYTE* RequestFraming::Space(DWORD* room)
{
    if (headerGot_ < protocol::kHeaderSize) {
        *room = protocol::kHeaderSize - headerGot_;
        return header_ + headerGot_;
    }
    const DWORD left = toRead_ - payloadGot_;
    const DWORD n = left < chunk_ ? left : chunk_;
    request_.payload.resize(static_cast<size_t>(payloadGot_) + n);
    *room = n;
    return request_.payload.data() + payloadGot_;
}

Framing::Result RequestFraming::Arrived(DWORD got)
{
    if (headerGot_ < protocol::kHeaderSize) {
        headerGot_ += got;
        if (headerGot_ < protocol::kHeaderSize)
            return kMore;
        request_ = Request{};
        request_.connection = connection_;
        request_.index = next_;
        protocol::ReadHeader(header_, &request_.code, &request_.length);
        if (request_.length > maxPayload_)
            return kTooLong;   // not a client of this protocol: no request needs that much
        const DWORD take = handler_ ? handler_->HeaderArrived(request_) : kWholeRequest;
        cut_ = take != kWholeRequest;
        toRead_ = cut_ && take < request_.length ? take : request_.length;
        payloadGot_ = 0;
    } else {
        payloadGot_ += got;
        request_.payload.resize(payloadGot_);
    }
    if (payloadGot_ < toRead_)
        return kMore;
    return cut_ ? kEnd : kRequest;
}

Request RequestFraming::Take()
{
    Request r = std::move(request_);
    request_ = Request{};
    headerGot_ = 0;
    payloadGot_ = 0;
    toRead_ = 0;
    ++next_;
    return r;
}

}  // namespace tarnwick::serving
