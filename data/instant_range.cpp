/*
 * Counts per field the times that do not fit the encodings; the yes/no check and the warning text
 * both rest on that one count, so they agree.
 */
#include "data/instant_range.h"

#include "base/format.h"

namespace data {

namespace {

size_t UnencodableCount(const Field& field) {
  size_t count = 0;
  if (field.Type() == FieldType::kTime) {
    for (const base::Time& t : field.Elements<base::Time>()) count += !Encodable(t);
  } else if (field.Type() == FieldType::kNullableTime) {
    // A cell that is already null is not counted, and testing it first keeps the dereference
    // valid.
    for (const auto& t : field.NullableElements<base::Time>()) count += t && !Encodable(*t);
  }
  return count;
}

}  // namespace

bool HoldsUnencodableInstant(const Field& field) { return UnencodableCount(field) > 0; }

std::unique_ptr<FrameMeta> MetaWithInstantNotices(const Frame& frame) {
  std::unique_ptr<FrameMeta> meta;
  for (const auto& f : frame.Fields) {
    if (!f) continue;
    const size_t count = UnencodableCount(*f);
    if (count == 0) continue;
    // Copied at the first affected field only, so existing notices are kept, the frame stays
    // unchanged and later fields append to the same copy.
    if (!meta)
      meta = frame.Meta ? std::make_unique<FrameMeta>(*frame.Meta) : std::make_unique<FrameMeta>();
    Notice n;
    n.Severity = NoticeSeverity::kWarning;
    n.Text = base::Format(
        "field %q: %d values lie outside 1677-09-21T00:12:43.145224192Z to "
        "2262-04-11T23:47:16.854775807Z and are shown as null",
        f->Name, static_cast<int64_t>(count));
    meta->Notices.push_back(std::move(n));
  }
  return meta;
}

}  // namespace data
