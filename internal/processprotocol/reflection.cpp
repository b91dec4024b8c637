/*
 * Answers reflection requests from the descriptors compiled into the program and from a callback
 * that names the registered services. One template holds the logic, and V1 and V1Alpha supply the
 * message types for each package. A call reads requests in a loop, turns each into one response
 * through Answer, and remembers the files already sent so that imports are not repeated on the
 * same stream. The two factory functions at the end are the way in.
 */
#include "internal/processprotocol/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "genproto/pluginv2/reflection_v1.grpc.pb.h"
#include "genproto/pluginv2/reflection_v1alpha.grpc.pb.h"

namespace internal::processprotocol {

namespace {

namespace pb = google::protobuf;

// Both generations of the service share field numbers and meaning; only the package differs.
template <class Gen>
class ReflectionService : public Gen::ServerReflection::Service {
  using Request = typename Gen::ServerReflectionRequest;
  using Response = typename Gen::ServerReflectionResponse;

 public:
  // Only a reference to the gate is kept, so the gate has to outlive the service.
  ReflectionService(ServiceNames names, const CallGate& gate)
      : names_(std::move(names)), gate_(gate) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext* sc,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    return gate_.RunStatus(*sc, [&](const base::Context&) {
      // Lives as long as the stream, not the request: a second lookup skips imports that the first
      // one delivered.
      std::set<std::string> sent_files;
      Request req;
      // Read returns false once the client has finished sending or the call is broken. A failed
      // Write also leaves the loop, and both ways end with OK.
      while (stream->Read(&req)) {
        Response resp;
        grpc::Status status = Answer(req, sent_files, resp);
        if (!status.ok()) return status;
        if (!stream->Write(resp)) break;
      }
      return grpc::Status::OK;
    });
  }

 private:
  // A failed lookup is an answer, not a failed call: NotFound fills the response and returns OK,
  // so the client can go on asking. Only a request of no known kind yields an error status, which
  // ends the stream.
  grpc::Status Answer(const Request& req, std::set<std::string>& sent_files, Response& resp) {
    resp.set_valid_host(req.host());
    *resp.mutable_original_request() = req;
    // Descriptors in the generated pool live as long as the program, so the raw pointers below
    // need no owner.
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case Request::kFileByFilename: {
        const pb::FileDescriptor* file = pool->FindFileByName(req.file_by_filename());
        if (!file) return NotFound(resp, "File not found: " + req.file_by_filename());
        AddFileWithDependencies(file, sent_files, resp);
        break;
      }
      case Request::kFileContainingSymbol: {
        const pb::FileDescriptor* file =
            pool->FindFileContainingSymbol(req.file_containing_symbol());
        if (!file) return NotFound(resp, "Symbol not found: " + req.file_containing_symbol());
        AddFileWithDependencies(file, sent_files, resp);
        break;
      }
      case Request::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
        // An unknown containing type and an unknown number give the same answer, since both leave
        // field null.
        const pb::FieldDescriptor* field =
            type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        if (!field) return NotFound(resp, "Extension not found.");
        AddFileWithDependencies(field->file(), sent_files, resp);
        break;
      }
      case Request::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type =
            pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (!type) return NotFound(resp, "Type not found: " + req.all_extension_numbers_of_type());
        std::vector<const pb::FieldDescriptor*> extensions;
        // A known type without extensions is a success: the response carries its name and an empty
        // list.
        pool->FindAllExtensions(type, &extensions);
        auto* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* e : extensions) out->add_extension_number(e->number());
        break;
      }
      case Request::kListServices: {
        auto* out = resp.mutable_list_services_response();
        // The callback runs on each request, so services registered after this one are listed too.
        for (const std::string& name : names_()) out->add_service()->set_name(name);
        break;
      }
      // A request with none of its alternatives set ends up here as well.
      default:
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid MessageRequest");
    }
    return grpc::Status::OK;
  }

  static grpc::Status NotFound(Response& resp, std::string message) {
    auto* err = resp.mutable_error_response();
    err->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
    err->set_error_message(std::move(message));
    return grpc::Status::OK;
  }

  // The file first, then the files it imports that this stream has not sent yet.
  static void AddFileWithDependencies(const pb::FileDescriptor* file,
                                      std::set<std::string>& sent_files, Response& resp) {
    // Breadth-first walk over the imports. If a imports b and c, and both import d, the queue
    // becomes a, b, c, d, with d entered once thanks to queued. A later request for b on the same
    // stream sends b again but leaves out d.
    auto* out = resp.mutable_file_descriptor_response();
    std::vector<const pb::FileDescriptor*> queue{file};
    std::set<std::string> queued{file->name()};
    for (size_t i = 0; i < queue.size(); ++i) {
      const pb::FileDescriptor* f = queue[i];
      // The requested file is sent even when the stream has had it before; otherwise a repeated
      // request would get an empty answer.
      if (f == file || !sent_files.count(f->name())) {
        pb::FileDescriptorProto proto;
        f->CopyTo(&proto);
        proto.SerializeToString(out->add_file_descriptor_proto());
        sent_files.insert(f->name());
      }
      for (int d = 0; d < f->dependency_count(); ++d) {
        const pb::FileDescriptor* dep = f->dependency(d);
        // Appending may reallocate the vector, which is why the loop runs by index and f is a
        // copied pointer.
        if (queued.insert(dep->name()).second) queue.push_back(dep);
      }
    }
  }

  ServiceNames names_;
  const CallGate& gate_;
};

// Maps the names that ReflectionService expects from Gen to the types of one package; V1Alpha does
// the same for the other.
struct V1 {
  using ServerReflection = grpc::reflection::v1::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1::ServerReflectionResponse;
};

struct V1Alpha {
  using ServerReflection = grpc::reflection::v1alpha::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1alpha::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1alpha::ServerReflectionResponse;
};

}  // namespace

std::unique_ptr<grpc::Service> NewReflectionV1Service(ServiceNames names, const CallGate& gate) {
  return std::make_unique<ReflectionService<V1>>(std::move(names), gate);
}

std::unique_ptr<grpc::Service> NewReflectionV1AlphaService(ServiceNames names,
                                                           const CallGate& gate) {
  return std::make_unique<ReflectionService<V1Alpha>>(std::move(names), gate);
}

}  // namespace internal::processprotocol
