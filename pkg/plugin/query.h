// Data queries: each query's Cube query goes to Cube's load operation and comes back as one
// frame whose columns are the time fields of its granular time dimensions, its dimensions and
// then its measures, typed (numbers as floats, time members as instants), with units from Cube's
// formats and dimensions and time fields filterable.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "backend/data.h"
#include "base/error.h"
#include "data/field.h"
#include "data/frame.h"
#include "pkg/plugin/cube_answer.h"
#include "pkg/plugin/cube_query.h"
#include "pkg/plugin/parser_pool.h"
#include "pkg/plugin/record_columns.h"

namespace pkg::plugin {

// The threads one large answer is converted on: the machine's, up to a limit.
int ConversionThreads();

// The members whose values convertDataTypes reads as numbers: those whose annotated type, taken
// from measures, then dimensions, segments and time dimensions (a later section wins), is
// exactly "number".
std::set<std::string, std::less<>> convertDataTypes(const CubeAnnotation& annotation);

// A text as a number: the float a decimal text spells (sign, fraction and exponent optional;
// infinity and not-a-number in their usual words), or nothing when it does not parse, is out of
// range or has another form (hexadecimal "0x10" stays text).
std::optional<double> convertToNumber(std::string_view text);

// The frame of the query's granular time fields (GranularTimeFields), then its dimensions (less
// those already there), then its measures, taken from the converted columns or made of nulls of
// the annotated type (createNullField; always time for the time fields). Time columns among them
// are converted on the way (as convertTimeDimensions would).
std::unique_ptr<data::Frame> reorderFrameFields(const ColumnRanges& columns,
                                                const CubeAnnotation& annotation, int64_t row_count,
                                                const CubeQuery& query);

std::unique_ptr<data::Field> createNullField(const std::string& name, int64_t row_count,
                                             const CubeAnnotation& annotation);

// Replaces each text field that the annotation types "time" (time dimensions first, then
// dimensions) by its nullable-instant form.
void convertTimeDimensions(data::Frame& frame, const CubeAnnotation& annotation);
// The nullable-instant form of a text field (name, labels and configuration kept); nothing for
// a field of another type.
std::unique_ptr<data::Field> convertTimeField(const data::Field& field);

// Sets the unit of each numeric measure or dimension from its format and currency.
void applyFieldUnits(data::Frame& frame, const CubeAnnotation& annotation);

// The failed response for an error of the load call.
backend::DataResponse loadErrorResponse(const base::Error& err);

// The whole conversion of one load answer's body into the query's frame; the message of a
// failure is the one the query answers with, and its status 400. The body is released as soon
// as it is parsed.
base::Result<std::unique_ptr<data::Frame>> frameFromCubeAnswer(std::string body,
                                                               const CubeQuery& query);
// The same with a parser of the pool, whose buffers may be reused from earlier calls.
base::Result<std::unique_ptr<data::Frame>> frameFromCubeAnswer(std::string body,
                                                               const CubeQuery& query,
                                                               ParserPool& parsers);

}  // namespace pkg::plugin
