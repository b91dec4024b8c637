#include "pkg/plugin/query.h"

#include <malloc.h>
#include <simdjson.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "backend/tracing/global.h"
#include "base/core_mask.h"
#include "base/format.h"
#include "base/pages.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "pkg/plugin/cube_answer_scanner.h"
#include "pkg/plugin/cubeclient.h"
#include "pkg/plugin/datasource.h"

namespace pkg::plugin {

namespace {

const CubeFieldInfo* Lookup(const CubeFieldInfos& infos, std::string_view name) {
  auto it = infos.find(name);
  return it == infos.end() ? nullptr : &it->second;
}

// A time-dimension entry of another type does not settle the matter: the name is then looked up
// among the dimensions too.
bool IsTimeMember(const CubeAnnotation& annotation, std::string_view name) {
  if (const CubeFieldInfo* info = Lookup(annotation.TimeDimensions, name); info) {
    if (info->Type == "time") return true;
  }
  const CubeFieldInfo* info = Lookup(annotation.Dimensions, name);
  return info && info->Type == "time";
}

std::unique_ptr<data::Field> NullTimeField(const std::string& name, size_t row_count) {
  return data::NewField(name, std::nullopt, std::vector<std::optional<base::Time>>(row_count));
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Creates the configuration on first use, so a field that needs no setting keeps a null one.
// Callers must therefore have something to set before they call it.
data::FieldConfig& ConfigOf(data::Field& f) {
  if (!f.Config) f.Config = std::make_shared<data::FieldConfig>();
  return *f.Config;
}

struct JoinedThread {
  std::thread thread;
  ~JoinedThread() {
    if (thread.joinable()) thread.join();
  }
};

// Answers of this size leave their freed pages to the system once converted.
constexpr size_t kLargeAnswerBytes = size_t{64} << 20;

// Texts of this size are mapped on their own (the process's memory settings), and unmapping
// them costs milliseconds: they are freed on a thread of their own, beside the conversion.
constexpr size_t kFreeAsideBytes = size_t{8} << 20;

// Parts of a large answer's text handed back side by side.
constexpr size_t kDiscardBytesPerThread = size_t{32} << 20;

// Frames of this many rows build their fields on several threads.
constexpr int64_t kRowsPerFieldThread = 50000;

}  // namespace

int ConversionThreads() {
  // Scanning and filling scale to this many (a 200 MB answer: 16 threads 15 ms faster than 8);
  // beyond it the ranges grow too small to pay for their threads.
  constexpr unsigned kMaxThreads = 16;
  return static_cast<int>(std::min(base::Cores(), kMaxThreads));
}

std::set<std::string, std::less<>> convertDataTypes(const CubeAnnotation& annotation) {
  // The keys and types are views into the annotation's strings, which outlive this map; only the
  // names that qualify are copied into the result.
  std::map<std::string_view, std::string_view> types;
  for (const CubeFieldInfos* section : {&annotation.Measures, &annotation.Dimensions,
                                        &annotation.Segments, &annotation.TimeDimensions}) {
    for (const auto& [name, info] : *section) types[name] = info.Type;
  }
  std::set<std::string, std::less<>> numbers;
  for (const auto& [name, type] : types) {
    if (type == "number") numbers.emplace(name);
  }
  return numbers;
}

std::optional<double> convertToNumber(std::string_view text) {
  // Cube's decimals, most of a measure's cells: read without the general reader's error value.
  if (std::optional<double> v = base::ParsePlainDecimal(text)) return v;
  const std::string_view digits =
      !text.empty() && (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    return std::nullopt;
  }
  auto v = base::ParseFloat(text);
  if (!v.ok()) return std::nullopt;
  return *v;
}

std::unique_ptr<data::Field> createNullField(const std::string& name, int64_t row_count,
                                             const CubeAnnotation& annotation) {
  const CubeFieldInfo* info = Lookup(annotation.Dimensions, name);
  if (info == nullptr) info = Lookup(annotation.Measures, name);
  if (info == nullptr) info = Lookup(annotation.TimeDimensions, name);
  std::string_view type = info && !info->Type.empty() ? std::string_view(info->Type) : "string";
  size_t n = static_cast<size_t>(row_count);
  if (type == "time") return NullTimeField(name, n);
  if (type == "boolean") {
    return data::NewField(name, std::nullopt, std::vector<std::optional<bool>>(n));
  }
  if (type == "number") {
    auto field = data::NewField(name, std::nullopt, std::vector<std::optional<double>>(n));
    std::string unit = cubeFormatToOrvaneUnit(info->Format.String(), info->Currency);
    if (!unit.empty()) ConfigOf(*field).Unit = unit;
    return field;
  }
  return data::NewField(name, std::nullopt, std::vector<std::optional<std::string>>(n));
}

std::unique_ptr<data::Frame> reorderFrameFields(const ColumnRanges& columns,
                                                const CubeAnnotation& annotation, int64_t row_count,
                                                const CubeQuery& query) {
  struct Wanted {
    const std::string* name;
    bool granular;
  };
  const std::vector<std::string> time_fields = GranularTimeFields(query);
  std::vector<Wanted> wanted;
  wanted.reserve(time_fields.size() + query.Dimensions.size() + query.Measures.size());
  // The time fields lead: they are the key that tells the rows of a series apart.
  for (const auto& t : time_fields) wanted.push_back({&t, true});
  for (const auto& d : query.Dimensions) {
    if (!Contains(time_fields, d)) wanted.push_back({&d, false});
  }
  for (const auto& m : query.Measures) wanted.push_back({&m, false});

  auto frame = std::make_unique<data::Frame>("response");
  frame->Fields.resize(wanted.size());
  // Each field's values are filled from its column's pieces, straight into the field's storage.
  struct Build {
    size_t field;
    std::vector<ColumnRanges::Piece> pieces;
    RecordColumns::Kind kind;
    bool as_time;
    std::vector<std::optional<double>> numbers;
    std::vector<std::optional<bool>> bools;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<base::Time>> times;
  };
  std::vector<Build> builds;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string& name = *wanted[i].name;
    std::vector<ColumnRanges::Piece> pieces = columns.Find(name);
    if (pieces.empty()) {
      // A granularity makes a member time whatever the annotation says (an older Cube may not
      // annotate it at all), so its nulls are typed time.
      frame->Fields[i] = wanted[i].granular ? NullTimeField(name, static_cast<size_t>(row_count))
                                            : createNullField(name, row_count, annotation);
      continue;
    }
    const RecordColumns::Kind kind = pieces.front().column->kind;
    // Straight from the text cells to instants: the text field would only be replaced.
    const bool as_time = kind == RecordColumns::Kind::kText &&
                         (wanted[i].granular || IsTimeMember(annotation, name));
    builds.push_back({i, std::move(pieces), kind, as_time, {}, {}, {}, {}});
  }
  const size_t n = static_cast<size_t>(row_count);
  // Large frames fill every field in chunks of rows side by side, so that no one field (a time
  // field, whose texts are parsed) holds up the rest.
  const size_t threads =
      row_count < kRowsPerFieldThread ? 1 : static_cast<size_t>(ConversionThreads());
  base::ParallelFor(builds.size(), threads, [&](size_t b) {
    Build& build = builds[b];
    if (build.as_time) {
      build.times.resize(n);
    } else if (build.kind == RecordColumns::Kind::kNumber) {
      build.numbers.resize(n);
    } else if (build.kind == RecordColumns::Kind::kBool) {
      build.bools.resize(n);
    } else {
      build.texts.resize(n);
    }
  });
  constexpr size_t kChunkRows = 32768;
  const size_t chunks = std::max<size_t>((n + kChunkRows - 1) / kChunkRows, 1);
  base::ParallelFor(builds.size() * chunks, threads, [&](size_t task) {
    Build& build = builds[task / chunks];
    const size_t begin = (task % chunks) * kChunkRows;
    const size_t end = std::min(n, begin + kChunkRows);
    for (const ColumnRanges::Piece& piece : build.pieces) {
      const RecordColumns::Column& c = *piece.column;
      const size_t from = std::max(begin, piece.first_row);
      const size_t to = std::min(end, piece.first_row + c.valid.size());
      for (size_t r = from; r < to; ++r) {
        const size_t i = r - piece.first_row;
        if (!c.valid[i]) continue;
        if (build.as_time) {
          build.times[r] = parseCubeTime(c.TextAt(i));
        } else if (build.kind == RecordColumns::Kind::kNumber) {
          build.numbers[r] = c.numbers[i];
        } else if (build.kind == RecordColumns::Kind::kBool) {
          build.bools[r] = c.bools[i] != 0;
        } else {
          build.texts[r].emplace(c.TextAt(i));
        }
      }
    }
  });
  for (Build& build : builds) {
    const std::string& name = *wanted[build.field].name;
    std::unique_ptr<data::Field>& field = frame->Fields[build.field];
    if (build.as_time) {
      field = data::NewField(name, std::nullopt, std::move(build.times));
    } else if (build.kind == RecordColumns::Kind::kNumber) {
      field = data::NewField(name, std::nullopt, std::move(build.numbers));
    } else if (build.kind == RecordColumns::Kind::kBool) {
      field = data::NewField(name, std::nullopt, std::move(build.bools));
    } else {
      field = data::NewField(name, std::nullopt, std::move(build.texts));
    }
  }
  return frame;
}

// A null result means "leave the field as it is", which lets convertTimeDimensions call this for
// time members of whatever type, such as numbers or instants already converted.
std::unique_ptr<data::Field> convertTimeField(const data::Field& field) {
  if (field.Type() != data::FieldType::kString &&
      field.Type() != data::FieldType::kNullableString) {
    return nullptr;
  }
  int n = field.Len();
  std::vector<std::optional<base::Time>> values(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string_view text;
    if (field.Type() == data::FieldType::kString) {
      text = field.Elements<std::string>()[static_cast<size_t>(i)];
    } else {
      const auto& cell = field.NullableElements<std::string>()[static_cast<size_t>(i)];
      // Skipped cells keep the null that the vector was filled with, so positions still match the
      // rows.
      if (!cell) continue;
      text = *cell;
    }
    if (text.empty()) continue;
    values[static_cast<size_t>(i)] = parseCubeTime(text);
  }
  auto out = data::NewField(field.Name, field.Labels, std::move(values));
  // The new field shares the old one's configuration object, so a filterable mark set earlier
  // survives the conversion.
  out->Config = field.Config;
  return out;
}

void convertTimeDimensions(data::Frame& frame, const CubeAnnotation& annotation) {
  for (auto& field : frame.Fields) {
    if (!field || !IsTimeMember(annotation, field->Name)) continue;
    if (auto converted = convertTimeField(*field)) field = std::move(converted);
  }
}

void applyFieldUnits(data::Frame& frame, const CubeAnnotation& annotation) {
  for (auto& field : frame.Fields) {
    if (!field) continue;
    // Measures are asked first, so a name in both sections takes the measure's format and
    // currency.
    const CubeFieldInfo* info = Lookup(annotation.Measures, field->Name);
    if (info == nullptr) info = Lookup(annotation.Dimensions, field->Name);
    if (info == nullptr || info->Type != "number") continue;
    std::string unit = cubeFormatToOrvaneUnit(info->Format.String(), info->Currency);
    // An empty unit is not written, which leaves the configuration null when nothing else has set
    // it.
    if (!unit.empty()) ConfigOf(*field).Unit = std::move(unit);
  }
}

backend::DataResponse loadErrorResponse(const base::Error& err) {
  backend::DataResponse r;
  // base::As also finds an error wrapped in another, so added context does not hide the status.
  if (const auto* api = base::As<CubeAPIError>(err)) {
    r.Error = base::NewError(
        base::Format("Cube API request failed with status %d: %s", api->StatusCode, api->Body));
    // Only 100 to 599 is passed on as it stands; 99 or 600 becomes the internal error status.
    r.Status = api->StatusCode >= 100 && api->StatusCode <= 599 ? backend::Status(api->StatusCode)
                                                                : backend::StatusInternal;
  } else if (const auto* load = base::As<loadRequestError>(err)) {
    // The outer error is kept rather than the one found inside, so the message retains its added
    // context.
    r.Error = err;
    r.Status = load->status;
  } else {
    r.Error = err;
    r.Status = backend::StatusInternal;
  }
  return r;
}

base::Result<std::unique_ptr<data::Frame>> frameFromCubeAnswer(std::string body,
                                                               const CubeQuery& query) {
  ParserPool none(0, base::Duration::zero());
  return frameFromCubeAnswer(std::move(body), query, none);
}

base::Result<std::unique_ptr<data::Frame>> frameFromCubeAnswer(std::string body,
                                                               const CubeQuery& query,
                                                               ParserPool& parsers) {
  const bool large = body.size() >= kLargeAnswerBytes;
  JoinedThread freeing;
  // The text is no longer needed once the rows are in columns (the parsed document holds copies
  // of every string). A large one's pages go back on a thread of their own, beside the
  // conversion, joined before the return.
  bool released = false;
  auto release_body = [&] {
    if (released) return;
    released = true;
    if (body.capacity() >= kFreeAsideBytes) {
      base::LeaveCore();  // the thread beside this one is not to queue for its core
      try {
        freeing.thread = std::thread([text = std::move(body)]() mutable {
          // Unmapping hundreds of megabytes takes tens of milliseconds on one thread.
          base::DiscardPages(text.data(), text.capacity(), kDiscardBytesPerThread, 4);
          std::string().swap(text);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the text went with the function that could not start.
      }
    }
    std::string().swap(body);
  };
  // The rows in columns: the scanner's ranges, or one range from the parsed document.
  std::vector<RecordColumns> columns;
  CubeAnnotation annotation;
  int64_t row_count = 0;
  // Only the frame's members are kept from the rows.
  auto members = std::make_shared<RecordColumns::Names>();
  const std::vector<std::string> granular = GranularTimeFields(query);
  for (const std::vector<std::string>* names : {&query.Dimensions, &query.Measures, &granular}) {
    members->insert(names->begin(), names->end());
  }
  ScanOptions scan;
  scan.threads = ConversionThreads();
  scan.stored = members;
  scan.text_read = release_body;
  if (std::optional<ScannedCubeAnswer> scanned = scanCubeAnswer(body, scan)) {
    release_body();
    columns = std::move(scanned->ranges);
    annotation = std::move(scanned->annotation);
    row_count = scanned->row_count;
  } else {
    // Whatever the scanner leaves: the whole answer parsed, and the outcome and message decided
    // on the document. It lives only while the rows go into columns: a parser that is not kept
    // frees its buffers before the frame is built. Parsing in place needs a little room after
    // the text; most bodies have it already.
    if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
      body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    }
    ParserPool::Lease parser = parsers.Take(body.size());
    auto answer = DecodeCubeAPIResponse(*parser, body);
    release_body();
    if (!answer.ok()) return base::Errorf("Failed to parse API response: %v", answer.error());
    annotation = std::move(answer->Annotation);
    columns.emplace_back(convertDataTypes(annotation));
    if (answer->HasData) {
      if (auto err = columns.back().AddRowsParallel(answer->Data, ConversionThreads())) {
        return base::Errorf("Failed to convert data to frame: %v", err);
      }
    }
    row_count = static_cast<int64_t>(answer->RowCount());
  }
  auto frame = reorderFrameFields(ColumnRanges(columns), annotation, row_count, query);
  columns.clear();
  // The body, the document and the columns of a large answer were freed in the arenas of the
  // threads that made them; hand their pages back now, or the next large answer adds to them.
  if (large) malloc_trim(0);
  for (auto& field : frame->Fields) {
    if (Contains(query.Dimensions, field->Name) || Contains(granular, field->Name)) {
      ConfigOf(*field).SetFilterable(true);
    }
  }
  convertTimeDimensions(*frame, annotation);
  applyFieldUnits(*frame, annotation);
  return frame;
}

backend::DataResponse Datasource::query(const base::Context& ctx,
                                        const backend::PluginContext& plugin_context,
                                        const backend::DataQuery& q) {
  auto fail = [](std::string message, backend::Status status) {
    backend::DataResponse r;
    r.Error = base::NewError(std::move(message));
    r.Status = status;
    return r;
  };
  if (q.JSON.empty()) return fail("Query JSON is required", backend::StatusBadRequest);
  logger().Debug("Raw query JSON", "rawJSON", q.JSON);

  auto cube_query = DecodeCubeQuery(q.JSON);
  if (!cube_query.ok()) {
    return fail(base::Format("Invalid query JSON: %v", cube_query.error()),
                backend::StatusBadRequest);
  }
  logger().Debug("Parsed cube query", "measures", cube_query->Measures, "dimensions",
                 cube_query->Dimensions, "timeDimensions",
                 base::json::Value(cube_query->TimeDimensions));
  if (cube_query->Measures.empty() && cube_query->Dimensions.empty()) {
    if (auto structure = base::json::Parse(q.JSON); structure.ok() && structure->is_object()) {
      logger().Debug("Full JSON structure", "structure", *structure);
    }
  }

  auto cube_json = MarshalCubeQuery(*cube_query);
  if (!cube_json.ok()) {
    return fail(base::Format("Failed to marshal Cube query: %v", cube_json.error()),
                backend::StatusBadRequest);
  }
  auto api = cube_.buildAPIURL("load", plugin_context);
  if (!api.ok()) return fail(api.error().Message(), backend::StatusBadRequest);
  const std::string& load_url = api->URL.String();
  logger().Debug("Making API request", "url", redactedURL(load_url), "cubeQuery", *cube_json);

  auto body = cube_.doCubeLoadRequest(ctx, load_url, *cube_json, api->Config);
  if (!body.ok()) {
    logger().Error("Failed to fetch data from Cube API", "error", body.error(), "url",
                   redactedURL(load_url));
    return loadErrorResponse(body.error());
  }
  // Decoding the answer and shaping the frame is the data source's own work: one span.
  backend::tracing::StartedSpan shaping =
      backend::tracing::DefaultTracer()->Start(ctx, "cube.frame");
  backend::tracing::EndSpanOnExit end(*shaping.span);
  auto frame = frameFromCubeAnswer(std::move(body).value(), *cube_query, parsers_);
  if (!frame.ok()) {
    (void)backend::tracing::Error(*shaping.span, frame.error());
    return fail(frame.error().Message(), backend::StatusBadRequest);
  }
  shaping.span->SetAttribute({"rows", int64_t{(*frame)->Rows()}});
  backend::DataResponse r;
  r.Frames.push_back(std::move(frame).value());
  return r;
}

backend::QueryDataResult Datasource::QueryData(const base::Context& ctx,
                                               const backend::QueryDataRequest& req) {
  auto response = std::make_unique<backend::QueryDataResponse>();
  for (const backend::DataQuery& q : req.Queries) {
    // A failure stays within its own response and the loop goes on. Responses are keyed by RefID,
    // so a repeated one would replace the earlier response.
    response->Responses[q.RefID] = query(ctx, req.PluginContext, q);
  }
  return response;
}

}  // namespace pkg::plugin
