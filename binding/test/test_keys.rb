require_relative "helper"

class TestKeys < VorbTest
  def setup
    super
    @db = VORB.new(path)
    @db["present"] = "value"
    @db["empty"] = ""
  end

  def teardown
    @db.close if open?(@db)
    super
  end

  def test_lookup_returns_new_binary_strings
    a = @db["present"]
    b = @db["present"]
    assert_equal "value", a
    assert_equal Encoding::BINARY, a.encoding
    refute_same a, b
    refute a.frozen?
    a << "changed"
    a.replace("x" * 20)
    assert_equal "value", @db["present"]
    assert_equal "", @db["empty"]
    assert_equal "", @db.fetch("empty")
    assert @db.include?("empty")
  end

  # [key, extra args, block result (:none: no block), expected, block runs]:
  # as Hash#fetch, the block wins over a default.
  FETCH_CASES = [
    ["present", [], :none, "value", false],
    ["present", ["dflt"], :blk, "value", false],
    ["present", [nil], :blk, "value", false],
    ["missing", [], :none, IndexError, false],
    ["missing", [], :blk, :blk, true],
    ["missing", [], nil, nil, true],
    ["missing", ["dflt"], :none, "dflt", false],
    ["missing", ["dflt"], :blk, :blk, true],
    ["missing", [false], :blk, :blk, true],
    ["missing", [false], :none, false, false],
    ["missing", [nil], :none, nil, false],
    ["missing", [nil], :blk, :blk, true],
  ].freeze

  def test_fetch_defaults_and_blocks
    FETCH_CASES.each do |key, args, block, expected, runs|
      label = [key, args, block].inspect
      seen = []
      model = { "present" => "value", "empty" => "" }
      call = lambda do |store|
        next store.fetch(key, *args) if block == :none
        store.fetch(key, *args) { |k| seen << k; block }
      end
      if expected == IndexError
        e = assert_raises(IndexError, label) { call.call(@db) }
        assert_equal 'key not found: "missing"', e.message
      else
        _, warned = capture_io { call.call(model) }
        _, err = capture_io { call.call(@db) }
        assert_equal warned.sub(/.*warning/, ""), err.sub(/.*warning/, ""), label
        seen.clear
        result = call.call(@db)
        expected.nil? ? assert_nil(result, label) : assert_equal(expected, result, label)
      end
      assert_equal(runs ? [key] : [], seen, label)
    end
    key = Object.new
    def key.to_str = "missing"
    e = assert_raises(KeyError) { @db.fetch(key) }
    assert_equal ["key not found: #{key.inspect}", key, @db], [e.message, e.key, e.receiver]
    assert_raises(ArgumentError) { @db.fetch }
    assert_raises(ArgumentError) { @db.fetch("a", "b", "c") }
  end

  # As fetch's block: the key as given, not the String it converts to.
  def test_aref_block_gets_the_key_as_given
    [+"missing", :missing, 404].each do |key|
      got = nil
      assert_equal :from_block, @db[key] { |k| got = k; :from_block }
      assert_same key, got
      assert_equal [:from_block], @db.values_at(key) { |k| assert_same key, k; :from_block }
    end
    assert_nil @db["missing"]
    assert_nil @db[1]
    to_str = Object.new
    def to_str.to_str = "present"
    assert_equal "value", @db[to_str]
  end

  def test_indexes_and_indices
    @db["second"] = "2"
    %i[indexes indices].each do |m|
      assert_equal ["value", nil, "2"], @db.public_send(m, "present", "missing", "second")
      assert_equal ["value", "M:missing", "2"],
                   @db.public_send(m, "present", "missing", "second") { |k| "M:#{k}" }
      assert_equal [], @db.public_send(m)
    end
    # A block that closes the object: the next key reports it.
    e = assert_raises(RuntimeError) { @db.indexes("missing", "present") { @db.close } }
    assert_equal "closed VORB file", e.message
  end

  def test_key_tests_agree
    %w[present empty missing].each do |k|
      answers = %i[include? has_key? key? member?].map { |m| @db.public_send(m, k) }
      assert_equal [k != "missing"] * 4, answers, k
    end
  end

  class ToS
    def to_s = "by to_s"
  end

  class ToStr
    def to_str = "by to_str"
    def to_s = "not this"
  end

  # [key as given, the String it stands for]: stored and looked up alike.
  KEY_FORMS = [
    [1, "1"], [:user, "user"], [1.5, "1.5"], [nil, ""], [ToS.new, "by to_s"],
    [ToStr.new, "by to_str"], [%w[a b], '["a", "b"]'],
  ].freeze

  def test_keys_convert_alike_for_storing_and_looking_up
    KEY_FORMS.each do |key, text|
      label = key.inspect
      @db[key] = "v"
      assert_equal "v", @db[text], label
      assert_equal ["v", "v", true, true], [@db[key], @db.fetch(key), @db.key?(key), @db.include?(key)], label
      assert_equal [["v"], ["v"]], [@db.values_at(key), @db.fetch_values(key)], label
      assert_equal [text, "v"], @db.assoc(key), label
      assert_equal({ text => "v" }, @db.slice(key), label)
      refute @db.except(key).key?(text), label
      assert_equal "v", @db.dig(key), label
      assert_equal "v", @db.delete(key), label
      refute @db.key?(text), label
      @db[key] = "w"
      @db[key] = nil # removes, as it does for a String key
      refute @db.key?(text), label
    end
    # Value searches convert their argument as store converts a value.
    @db["n"] = 42
    assert_equal "n", @db.key(42)
    assert @db.value?(42)
    assert_equal %w[n 42], @db.rassoc(42)
  end

  # A Symbol key stands for what its to_s gives, also once that is
  # redefined, and for what a to_str given to Symbol gives.  In a child:
  # the redefinitions would reach every other test.
  SYMBOL_CHILD = <<~'RUBY'
    require "vorb"
    db = VORB.new(ARGV[0])
    db[:plain] = :value
    class Symbol
      def to_s = "redefined"
    end
    db[:any] = "2"
    class Symbol
      def to_str = "by to_str"
    end
    db[:other] = "3"
    print db.to_a.sort.inspect
  RUBY

  def test_symbol_keys_follow_redefined_conversions
    assert_equal [["by to_str", "3"], %w[plain value], %w[redefined 2]].inspect,
                 child_ruby(SYMBOL_CHILD, path("symbols"))
  end

  def test_store_conversions_and_results
    value = +"stored"
    assert_same value, @db.store("k", value)
    assert_equal 2, @db.store(1, 2)
    assert_equal "2", @db["1"]
    assert_equal :sym, @db.store(:name, :sym)
    assert_equal "sym", @db["name"]
    n = @db.length
    @db["present"] = "replaced"
    assert_equal "replaced", @db["present"]
    assert_equal n, @db.length
    # A nil value removes, and the lookup conversion then applies.
    assert_nil @db.store("present", nil)
    refute @db.key?("present")
    assert_nil @db.store("never", nil)
    assert_equal n - 1, @db.length
  end

  def test_delete
    value = @db.delete("present")
    assert_equal "value", value
    assert_equal Encoding::BINARY, value.encoding
    refute @db.include?("present")
    assert_nil @db.delete("present")
    assert_equal "", @db.delete("empty")
    key = +"missing"
    seen = nil
    assert_equal :from_block, @db.delete(key) { |k| seen = k; :from_block }
    assert_same key, seen
    assert_nil @db.delete(1)
    # The block of store with a nil value is delete's block.
    seen = nil
    @db.store("missing", nil) { |k| seen = k }
    assert_equal "missing", seen
  end

  def test_binary_keys_and_values
    pairs = {
      "\0" => "\0\0", "a\0b" => "c\0d", "\0\xff\x80".b => "\xfe\0".b,
      "" => "empty key", "\0".b * 100 => "\0".b * 500
    }
    pairs.each { |k, v| @db[k] = v }
    pairs.each do |k, v|
      assert_equal v.b, @db[k], k.inspect
      assert_equal v.b, @db.fetch(k)
    end
    refute @db.key?("a")
    refute @db.key?("\0\0")
    assert_nil @db["a\0"]
    @db.delete("a\0b")
    assert_equal "empty key", @db[""]
    refute @db.key?("a\0b")
  end

  def test_pair_limit
    VORB.open(path("lim")) do |db|
      db["k" * 8] = "v" * 1000
      assert_equal "v" * 1000, db["k" * 8]
      db["big"] = "x" * 1005
      db["old"] = "kept"
      before = file_bytes("lim")
      [["old", "y" * 1006], ["new", "y" * 1006], ["z" * 1009, ""], ["", "y" * 1009]].each do |k, v|
        e = assert_raises(RuntimeError) { db[k] = v }
        assert_equal "vorb_store failed: pair of #{k.bytesize + v.bytesize} bytes exceeds the 1008-byte limit", e.message
      end
      assert_equal before, file_bytes("lim")
      assert_equal "kept", db["old"]
      refute db.key?("new")
      assert_equal 3, db.length
    end
  end
end
