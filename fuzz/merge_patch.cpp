/*
 * Writes the edited document straight into one writer while walking base and patch side by side.
 * Merge chooses by the kinds of the two values: MergeObject and MergeArray take matching
 * containers and call Merge again for values present in both, and any other pair ends the descent.
 */
#include "merge_patch.h"

#include <map>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "base/json/writer.h"

namespace corvane::fuzz {
namespace {

using json::Value;

void Merge(json::Writer& w, const Value& base, const Value& patch);

void MergeObject(json::Writer& w, const Value& base, const Value& patch) {
  // The last of repeated patch keys wins, as it would when decoding.
  std::map<std::string_view, Value> edits;
  std::vector<std::string_view> added;
  patch.ForEachMember([&](std::string_view key, const Value& v) {
    edits.insert_or_assign(key, v);
    return true;
  });
  w.BeginObject();
  base.ForEachMember([&](std::string_view key, const Value& v) {
    auto it = edits.find(key);
    if (it == edits.end()) {
      w.Key(key);
      json::WriteValue(w, v);
      return true;
    }
    if (!it->second.IsNull()) {
      w.Key(key);
      Merge(w, v, it->second);
    }
    // A used edit leaves the map, so the pass over the patch below finds only keys still to be
    // added.
    edits.erase(it);
    return true;
  });
  patch.ForEachMember([&](std::string_view key, const Value&) {
    auto it = edits.find(key);
    if (it == edits.end() || it->second.IsNull()) return true;
    w.Key(key);
    json::WriteValue(w, it->second);
    // A new key repeated in the patch is written once: {"x":1,"x":2} adds x as 2.
    edits.erase(it);
    return true;
  });
  w.EndObject();
}

void MergeArray(json::Writer& w, const Value& base, const Value& patch) {
  std::vector<Value> edits;
  patch.ForEachElement([&](size_t, const Value& v) {
    edits.push_back(v);
    return true;
  });
  const bool append_only = !edits.empty() && edits.front().GetString() == "...";
  // Skips the marker: base [1,2] with ["...",5] gives [1,2,5], while [null,5,6] gives [1,5,6].
  size_t next = append_only ? 1 : 0;
  w.BeginArray();
  base.ForEachElement([&](size_t, const Value& v) {
    if (append_only || next >= edits.size()) {
      json::WriteValue(w, v);
    } else {
      if (edits[next].IsNull()) {
        json::WriteValue(w, v);
      } else {
        Merge(w, v, edits[next]);
      }
      ++next;
    }
    return true;
  });
  // Nulls past the base's end have no element to keep and are dropped: [1] with [null,null,7]
  // gives [1,7].
  for (; next < edits.size(); ++next) {
    if (!edits[next].IsNull()) json::WriteValue(w, edits[next]);
  }
  w.EndArray();
}

void Merge(json::Writer& w, const Value& base, const Value& patch) {
  if (base.kind() == Value::Kind::kObject && patch.kind() == Value::Kind::kObject) {
    MergeObject(w, base, patch);
  } else if (base.kind() == Value::Kind::kArray && patch.kind() == Value::Kind::kArray) {
    MergeArray(w, base, patch);
  } else {
    // Nulls inside a patch written whole stay as values.
    json::WriteValue(w, patch);
  }
}

}  // namespace

std::string MergePatch(const json::Value& base, const json::Value& patch) {
  json::Writer w;
  Merge(w, base, patch);
  return w.Take();
}

}  // namespace corvane::fuzz
