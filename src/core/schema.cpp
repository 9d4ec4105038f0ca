#include "core/schema.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.h"

namespace korvel {

namespace {

// The definition name of a record or enumeration.
template <class T>
constexpr std::string_view definition_name() {
    if constexpr (std::is_enum_v<T>)
        return EnumNames<T>::name;
    else
        return RecordFields<T>::name;
}

template <class T>
constexpr bool is_definition = std::is_enum_v<T> || IsRecord<T>;

json::Value ref(std::string_view name) {
    return json::Object{{"$ref", "#/definitions/" + std::string(name)}};
}

// A list's items: text, or a record or enumeration.
template <class T>
json::Value items() {
    if constexpr (std::is_same_v<T, std::string>)
        return json::Object{{"type", "string"}};
    else
        return ref(definition_name<T>());
}

// What a member's type says of a property, before its default and description.
template <class M>
json::Object shape() {
    if constexpr (std::is_same_v<M, std::string>) {
        return {{"type", "string"}};
    } else if constexpr (std::is_same_v<M, OptText>) {
        return {{"type", json::Array{"string", "null"}}};
    } else if constexpr (std::is_same_v<M, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_same_v<M, std::uint32_t>) {
        return {{"format", "uint32"}, {"minimum", 0.0}, {"type", "integer"}};
    } else if constexpr (IsVector<M>::value) {
        return {{"items", items<typename M::value_type>()}, {"type", "array"}};
    } else if constexpr (OptionalRecord<M>::value) {
        using R = typename OptionalRecord<M>::type;
        return {{"anyOf", json::Array{ref(definition_name<R>()), json::Object{{"type", "null"}}}}};
    } else {
        static_assert(is_definition<M>, "a field type the schema cannot describe");
        return {{"allOf", json::Array{ref(definition_name<M>())}}};
    }
}

template <class R, class M>
json::Value property(const Field<R, M>& f) {
    const bool required = f.presence == kRequired;
    // A $ref stands alone; with anything beside it, it goes in an allOf.
    if constexpr (is_definition<M>)
        if (required && f.description.empty()) return ref(definition_name<M>());
    json::Object p = shape<M>();
    if (!required) p.emplace("default", field_json(R{}.*f.member));
    if (!f.description.empty()) p.emplace("description", f.description);
    return p;
}

template <class R>
json::Object record() {
    json::Object props;
    std::vector<std::string> names;
    for_each_field<R>([&](const auto& f) {
        props.emplace(f.name, property(f));
        if (f.presence == kRequired) names.emplace_back(f.name);
    });
    std::sort(names.begin(), names.end());
    json::Object o{
        {"additionalProperties", false},
        {"properties", std::move(props)},
        {"required", json::Array(names.begin(), names.end())},
        {"type", "object"},
    };
    if (!RecordFields<R>::description.empty()) o.emplace("description", RecordFields<R>::description);
    return o;
}

template <class E>
json::Value enumeration() {
    json::Array forms;
    for (auto w : EnumNames<E>::written) forms.emplace_back(w);
    return json::Object{{"enum", std::move(forms)}, {"type", "string"}};
}

// Adds the definitions of every record and enumeration reachable from the
// fields of `R`.
template <class R>
void define_reachable(json::Object& defs);

template <class M>
void define(json::Object& defs) {
    if constexpr (IsVector<M>::value) {
        define<typename M::value_type>(defs);
    } else if constexpr (OptionalRecord<M>::value) {
        define<typename OptionalRecord<M>::type>(defs);
    } else if constexpr (std::is_enum_v<M>) {
        defs.emplace(std::string(definition_name<M>()), enumeration<M>());
    } else if constexpr (IsRecord<M>) {
        if (defs.emplace(std::string(definition_name<M>()), record<M>()).second) define_reachable<M>(defs);
    }
}

template <class R>
void define_reachable(json::Object& defs) {
    for_each_field<R>([&](const auto& f) { define<typename std::remove_cvref_t<decltype(f)>::Member>(defs); });
}

}  // namespace

json::Value model_json_schema() {
    json::Object defs;
    define_reachable<Model>(defs);
    json::Object root = record<Model>();
    root.emplace("$schema", "http://json-schema.org/draft-07/schema#");
    root.emplace("definitions", std::move(defs));
    root.emplace("title", RecordFields<Model>::name);
    return root;
}

}  // namespace korvel
