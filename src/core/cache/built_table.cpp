/*
 * Keeps annotation records by image name and turns them into two results: the protocol 0 pickle of
 * the dict they stand for, and the ground truth table. Filling comes first, through store(); both
 * conversions then only read the table. The pickle comes from one BuiltWriter per call, whose memo
 * counter has to advance exactly as the host's would, since later references name objects by
 * number.
 */
#include "core/cache/built_table.h"

#include "core/cache/protocol0_writer.h"

namespace detscore {
namespace cache {

// emplace leaves an existing entry alone and returns its position, so storing a, b, a gives two
// images, a with the later records and then b. The size is taken before push_back and so is the
// new image's index.
void BuiltTable::store(const std::string& name, std::vector<readers::ObjectRecord> records) {
  auto slot = index_.emplace(name, images_.size());
  if (slot.second)
    images_.push_back({name, std::move(records)});
  else
    images_[slot.first->second].records = std::move(records);
}

namespace {

// Indexed by the value of RecordKey, so the order must match the enum's.
const char* const kKeyTexts[kRecordKeys] = {"name", "pose", "truncated", "difficult", "bbox"};

std::size_t code_point_count(const std::string& utf8) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: the two bytes c3 a9 make one
  // code point.
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

// Valid UTF-8 (as expat and the host's str give it) into code points.
void decode_utf8(const std::string& utf8, std::vector<unsigned int>* code_points) {
  code_points->clear();
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
    // The mask keeps the payload of the lead byte. For e2 82 ac extra is 2, the lead gives 2, and
    // the two further bytes make 0x82 and then 0x20ac.
    unsigned int c = extra == 0 ? lead : lead & (0x3f >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3f);
    code_points->push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
}

class BuiltWriter {
 public:
  BuiltWriter(const Protocol0Forms& forms, std::string* out)
      : forms_(forms), out_(out), next_memo_(forms.first_memo_index) {}

  // '(d' and '(l' open a dict and a list, 's' stores the key and value written just before it, 'a'
  // appends to the list and '.' ends the pickle. Containers take their memo number before their
  // contents.
  bool table(const BuiltTable& table, const std::vector<std::size_t>& order, const RecordKey (&keys)[kRecordKeys]) {
    out_->append("(d");
    put();
    for (std::size_t index : order) {
      const BuiltImage& image = table.images()[index];
      if (!text(image.name, forms_.names_as_byte_strings)) return false;
      out_->append("(l");
      put();
      for (const readers::ObjectRecord& record : image.records) {
        out_->append("(d");
        put();
        for (RecordKey key : keys) {
          record_key(key);
          if (!record_value(record, key)) return false;
          out_->push_back('s');
        }
        out_->push_back('a');
      }
      out_->push_back('s');
    }
    out_->push_back('.');
    return true;
  }

 private:
  void put() { append_number(out_, 'p', next_memo_++); }

  // A text, memoised; false for one too short to be sure of its object.
  bool text(const std::string& utf8, bool byte_string) {
    // Measured in the units of the type: the bytes c3 a9 have length 2 as a byte string but length
    // 1 as unicode, which is refused.
    const std::size_t length = byte_string ? utf8.size() : code_point_count(utf8);
    if (length < 2 || length < forms_.shortest_memoized_text) return false;
    if (byte_string) {
      append_str(out_, utf8.data(), utf8.size());
    } else {
      decode_utf8(utf8, &code_points_);
      append_unicode(out_, code_points_.data(), code_points_.size(), forms_.escape_controls);
    }
    put();
    return true;
  }

  // The five keys are the same objects in every record: written once.
  void record_key(RecordKey key) {
    long& memo = key_memo_[static_cast<int>(key)];
    if (memo >= 0) {
      append_number(out_, 'g', memo);
      return;
    }
    const char* key_text = kKeyTexts[static_cast<int>(key)];
    // Taken before text(), whose put() uses this number and moves the counter on.
    memo = next_memo_;
    text(key_text, forms_.names_as_byte_strings);
  }

  bool element_text(const readers::Text& value) {
    if (!value.present) {
      // None has its own opcode and takes no memo number.
      out_->push_back('N');
      return true;
    }
    return text(value.utf8, forms_.names_as_byte_strings && value.ascii());
  }

  bool record_value(const readers::ObjectRecord& record, RecordKey key) {
    switch (key) {
      case RecordKey::kName:
        return element_text(record.name);
      case RecordKey::kPose:
        return element_text(record.pose);
      case RecordKey::kTruncated:
        append_int(out_, record.truncated, forms_.large_ints_as_long);
        return true;
      case RecordKey::kDifficult:
        append_int(out_, record.difficult, forms_.large_ints_as_long);
        return true;
      case RecordKey::kBbox:
        out_->append("(l");
        put();
        for (long corner : record.box) {
          append_int(out_, corner, forms_.large_ints_as_long);
          out_->push_back('a');
        }
        return true;
    }
    return false;
  }

  const Protocol0Forms& forms_;
  std::string* out_;
  long next_memo_;
  long key_memo_[kRecordKeys] = {-1, -1, -1, -1, -1};
  std::vector<unsigned int> code_points_;
};

}  // namespace

bool append_built_table(const BuiltTable& table, const std::vector<std::size_t>& order,
                        const RecordKey (&keys)[kRecordKeys], const Protocol0Forms& forms, std::string* out) {
  BuiltWriter writer(forms, out);
  return writer.table(table, order, keys);
}

void built_ground_truth(const BuiltTable& table, const StringForms& forms, GroundTruthTable* truth) {
  truth->images.reserve(table.images().size());
  for (const BuiltImage& built : table.images()) {
    TableImage image;
    for (const readers::ObjectRecord& record : built.records) {
      // A host that loads a text beyond ASCII as another type (2.7's
      // unicode) may still find it equal to a class name: the host decides.
      if (record.name.present && forms.v_strings_must_be_ascii && !record.name.ascii()) {
        // Objects already copied are dropped as well, so the image is left wholly to the host
        // rather than half filled.
        image.plain = false;
        image.objects.clear();
        break;
      }
      TableObject object;
      object.has_name = record.name.present;
      object.name = record.name.utf8;
      object.difficult = record.difficult;
      for (int j = 0; j < 4; ++j) object.box[j] = record.box[j];
      image.objects.push_back(std::move(object));
    }
    truth->images[built.name] = std::move(image);
  }
}

}  // namespace cache
}  // namespace detscore
