/*
 * Every name goes through base::CanonicalHeaderKey before it touches the map, so writers and
 * readers given spellings with the same canonical form share one entry.
 */
#include "backend/httpclient/header.h"

#include "base/strings.h"

namespace backend::httpclient {

void Header::Set(std::string_view name, std::string_view value) {
  entries_[base::CanonicalHeaderKey(name)] = {std::string(value)};
}

void Header::Add(std::string_view name, std::string_view value) {
  // The first value for a name creates its list here, so no earlier Set is needed.
  entries_[base::CanonicalHeaderKey(name)].emplace_back(value);
}

std::string Header::Get(std::string_view name) const {
  auto it = entries_.find(base::CanonicalHeaderKey(name));
  // An absent header and one set to empty text both come back empty; Has tells them apart.
  if (it == entries_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = entries_.find(base::CanonicalHeaderKey(name));
  if (it == entries_.end()) return {};
  return it->second;
}

bool Header::Has(std::string_view name) const {
  return entries_.count(base::CanonicalHeaderKey(name)) > 0;
}

void Header::Del(std::string_view name) { entries_.erase(base::CanonicalHeaderKey(name)); }

}  // namespace backend::httpclient
