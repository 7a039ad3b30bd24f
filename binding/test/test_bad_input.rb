require_relative "helper"

# Every refusal raises its documented exception and leaves both files byte
# for byte as they were.
class TestBadInput < VorbTest
  class ShortPair
    def each_pair = yield(["k"])
  end

  LIMIT = "vorb_store failed: pair of 1009 bytes exceeds the 1008-byte limit"
  NO_ROOM = /\Avorb_store failed: the store gave up after its ten splits without making room for the pair of key .* \(the key shares its \d+ low hash bits/

  def refusals(db, closed, frozen)
    [
      ["pair of 1009 bytes", RuntimeError, LIMIT, -> { db["key1"] = "x" * 1005 }],
      ["pair no split can place", RuntimeError, NO_ROOM, -> { db["\0\0a"] = "v" * 500 }],
      ["replace no split can place", RuntimeError, NO_ROOM, -> { db["a"] = "w" * 1007 }],
      ["fetch of a missing key", KeyError, 'key not found: "missing"', -> { db.fetch("missing") }],
      ["update with a bad pair", ArgumentError, "pair must be [key, value]", -> { db.update(ShortPair.new) }],
      ["replace with a bad pair", ArgumentError, "pair must be [key, value]", -> { db.replace(ShortPair.new) }],
      ["replace with nil", TypeError, "no implicit conversion of nil into Hash", -> { db.replace(nil) }],
      ["replace with a pair of 1009 bytes", RuntimeError, LIMIT, -> { db.replace("k" => "x" * 1008) }],
      ["replace with a pair no split can place", RuntimeError, NO_ROOM,
       -> { db.replace("a" => "v" * 500, "\0a" => "v" * 500, "\0\0a" => "v" * 20) }],
      ["update with a pair of 1009 bytes", RuntimeError, LIMIT, -> { db.update({ "ok" => "1" }, "k" => "x" * 1008) }],
      ["store on a closed object", RuntimeError, "closed VORB file", -> { closed["k"] = "v" }],
      ["delete on a closed object", RuntimeError, "closed VORB file", -> { closed.delete("k") }],
      ["pass on a closed object", RuntimeError, "closed VORB file", -> { closed.each { |_| } }],
      ["unknown open option", ArgumentError, nil, -> { VORB.new(path, locking: true) }],
      ["serializer without load", ArgumentError, "serializer must respond to dump and load",
       -> { VORB.new(path, serializer: Object.new) }],
      ["unknown encoding", ArgumentError, nil, -> { VORB.new(path, encoding: "no-such") }],
      ["negative timeout", ArgumentError, nil, -> { VORB.new(path, timeout: -1) }],
      ["store on a frozen object", FrozenError, nil, -> { frozen["k"] = "v" }],
    ]
  end

  def test_refusals_change_nothing
    db = VORB.new(path)
    calm do
      300.times { |i| db["key#{i}"] = "value#{i}" * 20 }
      # Hashes that agree in every bit: a third such key cannot be given a page.
      db["a"] = "v" * 500
      db["\0a"] = "v" * 500
    end
    frozen = VORB.new(path).freeze
    closed = VORB.new(path("closed"))
    closed.close
    saved = $stderr.dup
    refusals(db, closed, frozen).each do |what, klass, message, call|
      before = file_bytes
      begin
        $stderr.reopen(File::NULL) # the engine's line about the split
        e = assert_raises(klass, what) { call.call }
      ensure
        $stderr.reopen(saved)
      end
      if message.is_a?(Regexp)
        assert_match message, e.message, what
      elsif message
        assert_equal message, e.message, what
      end
      assert_equal before, file_bytes, "#{what}: the files changed"
    end
    assert_equal "value1" * 20, db["key1"]
    assert_equal "v" * 500, db["a"]
    assert_equal 302, db.length
    frozen.close
    db.close
  end
end
