// The records the editor resources exchange with the host's editor and with Cube, and their JSON
// forms: what the editor is offered (members, tag values, SQL, model files, schemas) and what
// Cube's sql and playground operations answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "base/result.h"

namespace pkg::plugin {

// One member the editor offers; measures also carry their format and currency.
struct SelectOption {
  std::string Label{};
  std::string Value{};
  std::string Type{};
  std::string Description{};  // left out of the JSON when empty
  std::string Format{};       // left out when empty
  std::string Currency{};     // left out when empty
  std::string Cube{};         // the view the member was taken from
};

struct MetadataResponse {
  std::vector<SelectOption> Dimensions;
  std::vector<SelectOption> Measures;
};

struct TagValue {
  std::string Text;
};

// Cube's sql answer: {"sql": {"sql": [SQL text, parameters...]}}.
struct CubeSQLResponse {
  base::json::Array SQL;
};

struct ModelFile {
  std::string FileName;
  std::string Content;
};

struct ModelFilesResponse {
  std::vector<ModelFile> Files;
};

struct DbSchemaResponse {
  std::optional<base::json::Value> TablesSchema;  // an object; absent when Cube sent none
};

// The editor's choice of tables to generate model files for, passed on to Cube.
struct GenerateSchemaRequest {
  std::string Format;
  // [schema, table] pairs; absent lists are written as null.
  std::optional<std::vector<std::optional<std::vector<std::string>>>> Tables;
  std::optional<base::json::Value> TablesSchema;  // an object
};

struct GeneratedSchemaFile {
  std::string FileName;
  std::string Content;
};

struct GenerateSchemaResponse {
  std::vector<GeneratedSchemaFile> Files;
};

// Writers: compact JSON, records in their declared member order, lists never null, objects
// that pass through with their keys in ascending order at every level.
base::Result<std::string> MarshalMetadataResponse(const MetadataResponse& r);
base::Result<std::string> MarshalTagValues(const std::vector<TagValue>& values);
base::Result<std::string> MarshalSQLAnswer(std::string_view sql);
base::Result<std::string> MarshalModelFilesResponse(const ModelFilesResponse& r);
base::Result<std::string> MarshalDbSchemaResponse(const DbSchemaResponse& r);
base::Result<std::string> MarshalGenerateSchemaRequest(const GenerateSchemaRequest& r);
base::Result<std::string> MarshalGenerateSchemaResponse(const GenerateSchemaResponse& r);

// Readers: unknown keys are ignored, null leaves a member empty, a value of the wrong kind
// fails with a message naming the kind and the member.
base::Result<CubeSQLResponse> DecodeCubeSQLResponse(std::string_view body);
base::Result<ModelFilesResponse> DecodeModelFilesResponse(std::string_view body);
base::Result<DbSchemaResponse> DecodeDbSchemaResponse(std::string_view body);
base::Result<GenerateSchemaRequest> DecodeGenerateSchemaRequest(std::string_view body);
base::Result<GenerateSchemaResponse> DecodeGenerateSchemaResponse(std::string_view body);

}  // namespace pkg::plugin
