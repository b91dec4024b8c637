/*
 * Passes interactions to a recorder carried in the context, so the reporting code needs no buffer.
 */
#include "backend/harcapture/interaction.h"

namespace backend::harcapture {

namespace {
inline const base::ContextKey<InteractionRecorder> kRecorderKey;
}  // namespace

base::Context WithQueryInteractionRecorder(const base::Context& ctx, InteractionRecorder recorder) {
  return ctx.WithValue(kRecorderKey, std::move(recorder));
}

void RecordQueryInteraction(const base::Context& ctx, const Interaction& q) {
  // A missing recorder and an empty function both skip the call; calling an empty std::function
  // would throw.
  if (const InteractionRecorder* r = ctx.Value(kRecorderKey); r != nullptr && *r) (*r)(q);
}

}  // namespace backend::harcapture
