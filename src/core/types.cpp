#include "core/types.h"

#include "core/fields.h"

namespace korvel {

json::Value to_json(const Deprecation& d) { return field_json(d); }
json::Value to_json(const Table& t) { return field_json(t); }
json::Value to_json(const Column& c) { return field_json(c); }
json::Value to_json(const Metric& m) { return field_json(m); }
json::Value to_json(const Source& s) { return field_json(s); }
json::Value to_json(const View& v) { return field_json(v); }
json::Value to_json(const JoinColumns& j) { return field_json(j); }
json::Value to_json(const Relationship& r) { return field_json(r); }
json::Value to_json(const Model& m) { return field_json(m); }
json::Value to_json(const ProjectInfo& p) { return field_json(p); }
json::Value to_json(const Connection& c) { return field_json(c); }

}  // namespace korvel
