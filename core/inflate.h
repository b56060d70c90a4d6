// A bounded inflater of DEFLATE data (RFC 1951) and gzip streams (RFC 1952), for looking inside
// compressed files. It keeps only a 32 KiB history window and a small input buffer, allocates
// nothing, and stops at a cap of inflated bytes and at the first malformed input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Where compressed bytes come from: fills the buffer and returns how many it filled, 0 at the end.
class InflateInput {
public:
    virtual size_t Read(std::span<uint8_t> buffer) = 0;

protected:
    ~InflateInput() = default;
};

// Where inflated bytes go, in pieces of at most 32 KiB; false stops the inflation (the receiver
// has seen enough).
class InflateOutput {
public:
    virtual bool Take(std::span<const uint8_t> bytes) = 0;

protected:
    ~InflateOutput() = default;
};

enum class InflateResult {
    Done,       // the whole stream was inflated
    Stopped,    // the output asked to stop
    Malformed,  // not valid, or cut short; what came before the fault was delivered
    Capped,     // more than the cap would come out; the first cap bytes were delivered
};

// One raw DEFLATE stream.
InflateResult Inflate(InflateInput& in, InflateOutput& out, uint64_t cap);
// Every member of a gzip stream, one after the other; bytes after the last member that do not
// start another one are ignored, as gzip does. The members' checksums are not verified.
InflateResult Gunzip(InflateInput& in, InflateOutput& out, uint64_t cap);
