// Test support: decodes Arrow IPC files with an independent reader (apache-arrow under node,
// tools/testpeers/arrow-dump.mjs), so tests compare what we write with what a conforming reader
// sees.
//
// The dump of one file is a JSON document:
//   {"schema": {"metadata": {k: v}, "metadataKeys": [k, ...],
//               "fields": [{"name", "type", "timezone" (timestamps only), "nullable",
//                           "metadata": {k: v}, "metadataKeys": [k, ...]}]},
//    "batches": [{"rows": n, "nullCounts": [n per field]}],
//    "rows": n,
//    "columns": [[one value per row, all batches] per field],
//    "stream": {"schema", "batches": [{"rows": n}]} or {"error": text}}
// "schema" comes from the footer; "stream" is the file read front to back as an IPC stream, with
// the schema of the leading schema message.
// "type" is "Int8".."Int64", "UInt8".."UInt64", "Float32", "Float64", "Utf8", "Binary", "Bool" or
// "Timestamp<NANOSECOND>" (and likewise for other units). Values: 8 to 32-bit integers as numbers;
// Int64, UInt64 and timestamps as decimal strings; floats as numbers, "NaN", "Infinity",
// "-Infinity"; Utf8 as text; Binary as base64; Bool as true/false; nulls as null. Metadata key
// order is the order in the file.
//
// Needs node and the packages of tools/testpeers (scripts/test-peers installs them). The script is
// found from the working directory upwards (tests run in the repository root), else in the source
// tree this was built from. One call takes about a third of a second, mostly node's start-up.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "base/result.h"

namespace internal::arrowipc {

// The dump of one file. Fails with the reader's message when it rejects the bytes.
base::Result<base::json::Value> ReadWithPeer(std::string_view arrow_bytes);

// The dumps of several files from one run of the reader, in order; for tests with many files.
base::Result<std::vector<base::json::Value>> ReadAllWithPeer(std::span<const std::string> files);

}  // namespace internal::arrowipc
