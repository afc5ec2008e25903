// The backend tracker object shared by the backend core module and its callers in the other
// extension modules, which reach its codec directly when `_rust` is the native type.
#pragma once

#include "common.h"
#include "lumarq/codec.h"
#include "lumarq/source_registry.h"

namespace lumarq::py {

struct BackendTracker {
  Codec codec;
  SourceRegistry sources;  // registrations the front end announced
};

/// The backend tracker behind `obj` when it is exactly the native type, else nullptr.
BackendTracker* NativeBackend(nb::handle obj);

/// Pair set from an iterable of ids (0-511); ValueError for ids out of range.
PairSet PairsFromIterable(nb::handle pairs);

/// The mapping returned by decode_full.
nb::dict DecodedToDict(const Decoded& d, uint32_t word);

}  // namespace lumarq::py
