require_relative "helper"
require "json"

# What the encoding: and serializer: options change, and what they leave:
# lookups compare bytes, the files hold what a plain object would write.
class TestEncoding < VorbTest
  def test_returned_strings_carry_the_encoding
    [Encoding::UTF_8, "UTF-8"].each_with_index do |enc, i|
      name = "e#{i}"
      VORB.open(path(name), encoding: enc) do |db|
        db["name"] = "Zoë"
        db["Zoë"] = "name"
        assert_equal "Zoë", db["name"]
        assert_equal Encoding::UTF_8, db["name"].encoding
        assert_match(/ë\z/, db["name"])
        assert_equal "Zoë", db.fetch("name".b), "lookups compare bytes"
        assert_equal "name", db["Zoë".b]
        assert_equal "name", db["Zoë".encode("UTF-8").force_encoding("ISO-8859-1")]
        hash = db.to_hash
        assert_equal "Zoë", hash["name"]
        assert_equal "name", hash["Zoë"]
        strings = db.keys + db.values + db.to_a.flatten + db.each_key.to_a + db.each_value.to_a +
                  db.invert.to_a.flatten + db.select { true }.to_a.flatten + [db.key("name"), *db.assoc("name"), *db.fetch_values("Zoë"), *db.slice("name").keys]
        strings.each { |s| assert_equal Encoding::UTF_8, s.encoding, s.inspect }
      end
      # The bytes are the same as a binary object writes and reads them.
      VORB.open(path(name)) do |db|
        assert_equal "Zoë".b, db["name"]
        assert_equal Encoding::BINARY, db["name"].encoding
      end
    end
  end

  def test_serializers_store_what_dump_gives
    doc = { "list" => [1, 2, { "deep" => "yes" }], "n" => nil }
    VORB.open(path, serializer: JSON) do |db|
      db["doc"] = doc
      db["n"] = 5
      assert_equal doc, db["doc"]
      assert_equal 5, db.fetch("n")
      assert_equal "yes", db.dig("doc", "list", 2, "deep")
      assert_equal({ "doc" => doc, "n" => 5 }, db.to_hash)
      assert_equal [5], db.values - [doc]
      assert_equal "n", db.key(5)
      assert db.value?(doc)
      assert_equal ["doc", doc], db.rassoc(doc)
      db.update("n" => 1) { |_k, old, new| old + new }
      assert_equal 6, db["n"]
      db.transform_values! { |v| v.is_a?(Integer) ? v * 2 : v }
      assert_equal 12, db.delete("n")
      assert_equal [["doc", doc]], db.to_a
      assert_raises(TypeError) { VORB.open(path("bad"), serializer: BadDump.new) { |b| b["k"] = 1 } }
    end
    VORB.open(path) { |db| assert_equal JSON.dump(doc), db["doc"] }
    VORB.open(path, serializer: Marshal) do |db|
      db["sym"] = [:a, 1..2]
      assert_equal [:a, 1..2], db["sym"]
    end
  end

  class BadDump
    def dump(_) = 42
    def load(s) = s
  end

  def test_inspect_takes_any_name
    ["Zoë", "\xff\xfe".b, "plain"].each do |base|
      name = File.join(@dir, base)
      VORB.open(name) do |db|
        shown = "#{db.inspect} ✓"
        assert shown.valid_encoding?, base.inspect
        assert_match(/\A#<VORB .* open> ✓\z/, shown)
        assert_equal name.b, db.path.b
        assert db.path.frozen?
      end
    end
  end
end
