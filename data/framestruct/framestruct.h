// Turns records into a frame: one row per record, one nullable field per distinct key (or
// member), missing values as nulls, nested records as dotted column names.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "data/frame.h"
#include "data/framestruct/any.h"
#include "data/framestruct/describe.h"

namespace data::framestruct {

// Converts the value stored under one column before it is stored.
using ValueConverter = std::function<base::Result<Any>(const Any&)>;

// The state of one conversion. Options may fill `converters` before it runs.
class Converter {
 public:
  std::vector<std::string> fieldNames;
  std::map<std::string, std::unique_ptr<Field>, std::less<>> fields;
  std::array<std::string, 3> tags;
  bool anyMap = false;
  std::string col0;
  int maxLen = 0;
  std::map<std::string, ValueConverter, std::less<>> converters;

  // The whole conversion of a value, a record map or a list of record maps.
  base::Result<std::unique_ptr<Frame>> Convert(std::string name, const Any& input);
  base::Result<std::unique_ptr<Frame>> Convert(std::string name, const Record& input);
  base::Result<std::unique_ptr<Frame>> Convert(std::string name, const RecordList& input);

 private:
  base::Error Handle(const Any& v, std::string_view tag, std::string_view prefix);
  base::Error ConvertMap(const Record& m, std::string_view tag, std::string_view prefix);
  base::Error ConvertStruct(const Struct& s, std::string_view prefix);
  base::Error ConvertRecords(const RecordList& list, std::string_view prefix);
  base::Error ConvertStructs(const StructList& list, std::string_view prefix);
  base::Error ConvertArray(const Array& list);
  base::Error UpsertField(const Any& v, std::string_view name);
  base::Error Append(Field& field, const Any& v, std::string_view name);
  void ParseTags(std::string_view tag);
  std::string FieldName(std::string_view name, std::string_view tag, std::string_view prefix);
  base::Result<std::unique_ptr<Frame>> Finish(std::string name);
};

using FramestructOption = std::function<void(Converter&)>;

// Registers a converter for the column with this full name.
FramestructOption WithConverterFor(std::string name, ValueConverter converter);

// Record maps, lists of them, typed records (Struct) and lists of those; anything else fails
// with "unsupported type: can only convert structs, slices, and maps".
base::Result<std::unique_ptr<Frame>> ToDataFrame(
    std::string name, const Any& input, const std::vector<FramestructOption>& options = {});
base::Result<std::unique_ptr<Frame>> ToDataFrame(
    std::string name, const Record& input, const std::vector<FramestructOption>& options = {});
base::Result<std::unique_ptr<Frame>> ToDataFrame(
    std::string name, const RecordList& input, const std::vector<FramestructOption>& options = {});

// Typed records declared through Described<R>, one or a list of them.
template <DescribedRecord R>
base::Result<std::unique_ptr<Frame>> ToDataFrame(
    std::string name, const R& input, const std::vector<FramestructOption>& options = {}) {
  return ToDataFrame(std::move(name), Any(ToStruct(input)), options);
}
template <DescribedRecord R>
base::Result<std::unique_ptr<Frame>> ToDataFrame(
    std::string name, const std::vector<R>& input,
    const std::vector<FramestructOption>& options = {}) {
  return ToDataFrame(std::move(name), ToAny(input), options);
}

}  // namespace data::framestruct
