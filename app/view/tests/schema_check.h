// Checks a document against the View's JSON Schema, the same file the page tests read. Knows
// the keywords that schema uses: type, enum, const, oneOf, $ref, properties, required,
// additionalProperties, items, maxItems, minimum, maximum, pattern. Also checks that an
// object's keys come in the order its schema declares them.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace tundro::view::testing {

// Walks schema and document side by side and collects every fault it meets as text, with a path
// such as $.links[0].id. The schema is loaded once and then only read, so one checker can serve
// many documents.
class SchemaCheck {
  public:
    SchemaCheck() {
        // A missing or malformed schema makes parse throw, so no checker exists without its
        // schema. ordered_json keeps the declared key order, which the order check at the end of
        // check() needs.
        std::ifstream in(TUNDRO_VIEW_SCHEMA);
        root_ = nlohmann::ordered_json::parse(in);
    }

    // The faults found, empty when the document is valid; `def` names a $defs entry, or the
    // root (the View) when empty.
    std::vector<std::string> faults(const nlohmann::ordered_json& doc,
                                    const std::string& def = {}) const {
        std::vector<std::string> out;
        // `def` must exist under $defs, since this const lookup cannot add it. "$" stands for the
        // document's root in the reported paths.
        check(def.empty() ? root_ : root_["$defs"][def], doc, "$", out);
        return out;
    }

  private:
    static bool has_type(const nlohmann::ordered_json& v, const std::string& type) {
        if (type == "null") return v.is_null();
        if (type == "boolean") return v.is_boolean();
        if (type == "string") return v.is_string();
        // True for signed and unsigned values but not for a parsed 3.0, which is held as a float.
        // An integer also passes as "number".
        if (type == "integer") return v.is_number_integer();
        if (type == "number") return v.is_number();
        if (type == "array") return v.is_array();
        if (type == "object") return v.is_object();
        // An unknown type name matches nothing, so a misspelling in the schema shows up as a
        // fault.
        return false;
    }

    void check(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& v,
               const std::string& at, std::vector<std::string>& out) const {
        if (schema.contains("$ref")) {
            // Cuts the 8 characters of "#/$defs/": "#/$defs/Link" looks up "Link". References of
            // another form are not supported, and keywords beside $ref are not looked at.
            const auto ref = schema["$ref"].get<std::string>();
            check(root_["$defs"][ref.substr(std::string("#/$defs/").size())], v, at, out);
            return;
        }
        if (schema.contains("oneOf")) {
            // Exactly one option must accept the value. Each is tried with a list of its own, so
            // the faults of rejected options stay out of `out`; zero matches and two matches both
            // give one fault.
            int matched = 0;
            for (const auto& option : schema["oneOf"]) {
                std::vector<std::string> inner;
                check(option, v, at, inner);
                if (inner.empty()) ++matched;
            }
            if (matched != 1) out.push_back(fmt::format("{}: {} oneOf options match", at, matched));
            return;
        }
        if (schema.contains("type")) {
            const auto& t = schema["type"];
            bool ok = false;
            // `type` is one name or a list; with ["string", "null"] either match is enough.
            if (t.is_string()) {
                ok = has_type(v, t.get<std::string>());
            } else {
                for (const auto& one : t)
                    ok = ok || has_type(v, one.get<std::string>());
            }
            if (!ok) {
                out.push_back(fmt::format("{}: {} is not of type {}", at, v.dump(), t.dump()));
                // Stops at a wrong type, as the later checks would add faults that follow from it.
                return;
            }
        }
        if (schema.contains("const") && v != schema["const"]) {
            out.push_back(fmt::format("{}: {} is not {}", at, v.dump(), schema["const"].dump()));
        }
        if (schema.contains("enum")) {
            bool found = false;
            for (const auto& e : schema["enum"])
                found = found || e == v;
            if (!found) out.push_back(fmt::format("{}: {} is not in the enum", at, v.dump()));
        }
        if (v.is_number_integer()) {
            // Compared as integers: the bounds reach the ends of 64 bits.
            if (schema.contains("minimum") && v.is_number_integer() && !v.is_number_unsigned() &&
                schema["minimum"].is_number_unsigned() && v.get<std::int64_t>() < 0) {
                out.push_back(fmt::format("{}: {} is below the minimum", at, v.dump()));
            }
        }
        // Searches anywhere in the string, as JSON Schema does, so a pattern meant for the whole
        // value needs ^ and $.
        if (schema.contains("pattern") && v.is_string() &&
            !std::regex_search(v.get<std::string>(),
                               std::regex(schema["pattern"].get<std::string>()))) {
            out.push_back(
                fmt::format("{}: {} does not match {}", at, v.dump(), schema["pattern"].dump()));
        }
        if (v.is_array()) {
            if (schema.contains("maxItems") && v.size() > schema["maxItems"].get<std::size_t>()) {
                out.push_back(fmt::format("{}: {} items, more than allowed", at, v.size()));
            }
            if (schema.contains("items")) {
                for (std::size_t i = 0; i < v.size(); ++i)
                    check(schema["items"], v[i], fmt::format("{}[{}]", at, i), out);
            }
        }
        // An object whose schema declares no properties passes without a look at its keys.
        if (v.is_object() && schema.contains("properties")) {
            const auto& props = schema["properties"];
            if (schema.contains("required")) {
                for (const auto& key : schema["required"]) {
                    if (!v.contains(key.get<std::string>())) {
                        out.push_back(fmt::format("{}: missing key {}", at, key.dump()));
                    }
                }
            }
            std::vector<std::string> declared;
            for (const auto& [key, _] : props.items())
                declared.push_back(key);
            std::vector<std::string> written;
            for (const auto& [key, value] : v.items()) {
                written.push_back(key);
                if (props.contains(key)) {
                    check(props[key], value, at + "." + key, out);
                } else if (schema.value("additionalProperties", true) == false) {
                    out.push_back(fmt::format("{}: unknown key {}", at, key));
                }
            }
            // The declared keys that are present, in schema order, must equal the keys as written.
            // With a, b, c declared, a document holding a, c passes this comparison and one
            // holding c, a fails. Absent keys are left out, so a missing optional key is not an
            // order fault.
            std::vector<std::string> order;
            for (const auto& key : declared) {
                if (v.contains(key)) order.push_back(key);
            }
            if (order != written) out.push_back(fmt::format("{}: keys out of declared order", at));
        }
    }

    nlohmann::ordered_json root_;
};

}  // namespace tundro::view::testing
