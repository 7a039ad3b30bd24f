require_relative "helper"

# The same scripts run on a Hash and on a VORB holding the same pairs must
# give the same results and leave the same pairs: blocks of one and two
# parameters, lambdas, Enumerators, and blocks that use the receiver.
class TestHashLike < VorbTest
  START = {
    "a" => "1", "b" => "22", "c" => "333", "tmp1" => "t", "tmp2" => "tt", "zz" => "",
  }.freeze

  # Whether a pair, however the block got it, is one to pick: the key when
  # it got the key, the value's size when it got the pair as an Array.
  PICK = ->(x, v = nil) { x.is_a?(Array) ? x[1].size > 1 : x.start_with?("tmp") || v.to_s.size > 2 }

  def self.pick_pair(k, v) = PICK.(k, v)

  # Block shapes: how the block takes what the method yields.
  SHAPES = {
    "|k|" => proc { |k| PICK.(k) },
    "|k, v|" => proc { |k, v| PICK.(k, v) },
    "|k, _|" => proc { |k, _| PICK.(k) },
    "|(k, v)|" => proc { |(k, v)| PICK.(k, v) },
    "|*all|" => proc { |*all| PICK.(*all) },
    "|k, v, extra|" => proc { |k, v, extra| extra.nil? && PICK.(k, v) },
    "lambda (k, v)" => ->(k, v) { PICK.(k, v) },
    "lambda (pair)" => ->(pair) { PICK.(pair) },
    "method (k, v)" => TestHashLike.method(:pick_pair),
  }.freeze

  # Methods that take a pair block, each tried with every shape.
  PAIR_BLOCK_METHODS = %i[
    each each_pair delete_if reject! select! keep_if filter! select filter reject any? count
    find map to_h partition sum min_by group_by filter_map
  ].freeze

  # Scripts of their own: each gets the receiver and returns a result.
  SCRIPTS = {
    # Enumerators, run later or by the other methods of Enumerator.
    "delete_if enumerator size" => ->(s) { s.delete_if.size },
    "delete_if enumerator run" => ->(s) { s.delete_if.each { |k, _| k.start_with?("tmp") } },
    "reject! enumerator with_index" => ->(s) { s.reject!.with_index { |(k, _), _i| k == "a" } },
    "select! enumerator nothing kept" => ->(s) { s.select!.each { false } },
    "keep_if enumerator" => ->(s) { s.keep_if.each { |_, v| v.size == 1 } },
    "filter! enumerator" => ->(s) { s.filter!.each { true } },
    "select enumerator" => ->(s) { s.select.each { |k, v| k.size == v.size } },
    "filter enumerator" => ->(s) { s.filter.each { |_, v| v.empty? } },
    "reject enumerator" => ->(s) { s.reject.each { |k, _| k < "c" } },
    "each enumerator size" => ->(s) { [s.each.size, s.each_pair.size, s.each_key.size, s.each_value.size] },
    "each enumerator to_a" => ->(s) { s.each.to_a },
    "each_key enumerator map" => ->(s) { s.each_key.map(&:upcase) },
    "each_value enumerator next" => ->(s) { e = s.each_value; Array.new(s.size) { e.next } },
    "each_pair enumerator with_object" => ->(s) { s.each_pair.with_object([]) { |(k, v), acc| acc << k + v } },
    "transform_values! enumerator" => ->(s) { s.transform_values!.size },
    "transform_keys! enumerator" => ->(s) { s.transform_keys!.size },
    # Blocks that use the receiver.
    "delete_if reads the receiver" => ->(s) { s.delete_if { |k, v| s[k] == v && v.size > 1 } },
    "delete_if sees its own removals" => ->(s) { gone = []; s.delete_if { |k, _| gone << s.key?("tmp1"); k == "tmp1" }; gone.drop_while { |x| x } .uniq },
    "reject! deletes another key" => ->(s) { s.reject! { |k, _| s.delete("zz") if k == "a"; k == "b" } },
    "keep_if rewrites values" => ->(s) { s.keep_if { |k, v| s[k] = v + "!"; true } },
    "select! writes and counts" => ->(s) { s.select! { |k, _| s[k] = s.size.to_s; k != "c" } },
    "each rewrites every value" => ->(s) { s.each { |k, v| s[k] = v * 2 } },
    "each_key deletes as it goes" => ->(s) { s.each_key { |k| s.delete(k) } },
    "each_value counts" => ->(s) { n = []; s.each_value { |_| n << s.length }; n },
    "select fetches" => ->(s) { s.select { |k, v| s.fetch(k) == v && v.size.odd? } },
    "transform_values! uses the receiver" => ->(s) { s.transform_values! { |v| v + s.size.to_s } },
    "transform_values! deletes ahead" => ->(s) { s.transform_values! { |v| s.delete("tmp2"); v.upcase } },
    "update block reads the receiver" =>
      ->(s) { s.update("a" => "x", "new" => "n") { |k, old, new| s[k] + old + new } },
    "update block of two hashes" =>
      ->(s) { s.update({ "a" => "x" }, { "a" => "y", "b" => "z" }) { |_k, old, new| old + new } },
    "merge with a block" => ->(s) { s.merge({ "a" => "2" }, { "q" => "" }) { |k, o, n| k + o + n } },
    # Hash methods that take no pair block.
    "fetch_values" => ->(s) { s.fetch_values("a", "c") },
    "fetch_values missing" => ->(s) { s.fetch_values("a", "nope") },
    "fetch_values block" => ->(s) { s.fetch_values("a", "nope") { |k| k * 2 } },
    "fetch missing" => ->(s) { s.fetch("nope") },
    "fetch default" => ->(s) { [s.fetch("nope", "d"), s.fetch("nope", nil), s.fetch("a", "d")] },
    "fetch block" => ->(s) { s.fetch("nope") { |k| "block #{k}" } },
    "slice" => ->(s) { s.slice("a", "nope", "zz") },
    "except" => ->(s) { s.except("a", "nope") },
    "merge" => ->(s) { s.merge({ "a" => "x" }, { "new" => "y" }) },
    "merge nothing" => ->(s) { s.merge },
    "compact" => ->(s) { s.compact },
    "transform_values!" => ->(s) { s.transform_values! { |v| v * 2 } },
    "transform_values" => ->(s) { s.transform_values(&:size) },
    "transform_keys!" => ->(s) { s.transform_keys!(&:upcase) },
    "transform_keys! swapping" => ->(s) { s.transform_keys!("a" => "b", "b" => "a") },
    "transform_keys! onto later keys" => ->(s) { s.transform_keys! { |k| k == "a" ? "b" : k } },
    "transform_keys! with a hash and a block" => ->(s) { s.transform_keys!({ "a" => "z" }) { |k| k + "!" } },
    "transform_keys" => ->(s) { s.transform_keys { |k| k + "?" } },
    "to_h block" => ->(s) { s.to_h { |k, v| [v, k] } },
    "to_h bad block" => ->(s) { s.to_h { |k, _| k } },
    "assoc" => ->(s) { [s.assoc("b"), s.assoc("nope")] },
    "rassoc" => ->(s) { [s.rassoc("22"), s.rassoc("nope")] },
    "dig" => ->(s) { [s.dig("a"), s.dig("nope"), s.dig("nope", 1)] },
    "dig into a String" => ->(s) { s.dig("a", 0) },
    "any? without a block" => ->(s) { s.any? },
    "any? with a pattern" => ->(s) { s.any?(["a", "1"]) },
    "== Hash" => ->(s) { [s == START.dup, s == START.merge("a" => "x"), s == {}, s == 5] },
    "key and value?" => ->(s) { [s.key("22"), s.key("no"), s.value?("333"), s.value?("no")] },
    "values_at" => ->(s) { s.values_at("a", "nope") },
    "invert" => ->(s) { s.invert },
    "length and empty?" => ->(s) { [s.length, s.size, s.empty?] },
    "to_a keys values" => ->(s) { [s.to_a, s.keys, s.values] },
    "store and []= results" => ->(s) { [s.store("n", "v"), (s["m"] = "w")] },
    "delete" => ->(s) { [s.delete("a"), s.delete("nope"), s.delete("nope") { |k| k + "!" }] },
    "update forms" => ->(s) { s.update({ "a" => "x" }, { "n" => "y" }) },
    "update with nothing" => ->(s) { s.update },
    "update with a bad argument" => ->(s) { s.update(5) },
    "update with nil" => ->(s) { s.update(nil) },
    "replace" => ->(s) { s.replace("x" => "1", "y" => "2") },
    "replace with nothing" => ->(s) { s.replace({}) },
    "replace with a bad argument" => ->(s) { s.replace(5) },
    "clear" => ->(s) { s.clear },
    "reject! nothing" => ->(s) { s.reject! { false } },
    "select! nothing" => ->(s) { s.select! { true } },
    "filter! nothing" => ->(s) { s.filter! { true } },
    "has key" => ->(s) { [s.key?("a"), s.include?("zz"), s.member?("no"), s.has_key?("b")] },
  }.freeze

  def run_script(receiver, script)
    result = begin
      script.(receiver)
    rescue StandardError => e
      [:raised, e.class, e.message.gsub(/#<VORB [^>]*>|\{.*\}/, "RECEIVER")]
    end
    [comparable(result, receiver, sorted: true), receiver.to_hash.to_h { |k, v| [k.b, v.b] }]
  end

  def all_scripts
    scripts = SCRIPTS.dup
    PAIR_BLOCK_METHODS.each do |m|
      SHAPES.each { |name, blk| scripts["#{m} #{name}"] = ->(s) { s.public_send(m, &blk) } }
    end
    scripts
  end

  def test_scripts_give_what_a_hash_gives
    failures = []
    scripts = all_scripts
    # Under GC.stress, one in seven of the scripts, all kinds among them.
    scripts = scripts.each_slice(7).map(&:first).to_h if GC_STRESS
    scripts.each_with_index do |(name, script), i|
      want = calm { run_script(START.dup, script) }
      make_store(START, "s#{i}")
      got = VORB.open(path("s#{i}")) { |db| run_script(db, script) }
      failures << "#{name}: Hash #{want.inspect}, VORB #{got.inspect}" unless want == got
    end
    assert_empty failures
  end

  # One pair only, so that the store's order and the Hash's agree.
  ONE_PAIR = {
    "shift" => ->(s) { [s.shift, s.shift] },
    "first" => ->(s) { s.first },
    "each_pair next" => ->(s) { s.each_pair.next },
    "find" => ->(s) { s.find { |_, v| v == "1" } },
    "sort" => ->(s) { s.sort },
  }.freeze

  def test_order_dependent_scripts_on_one_pair
    ONE_PAIR.each do |name, script|
      want = run_script({ "a" => "1" }, script)
      make_store({ "a" => "1" }, name)
      got = VORB.open(path(name)) { |db| run_script(db, script) }
      assert_equal want, got, name
    end
  end

  # Where a Hash refuses (it adds no key during iteration) or stores part
  # of a call, the store does what the block asked, and checks first.
  def test_what_a_hash_refuses
    make_store(START)
    with_db do |db|
      # A pair removed by delete_if is gone when its block returns; a later
      # write of the block to that key stays.
      db.delete_if do |k, _|
        db["tmp1"] = "back" if k == "zz"
        k == "tmp1" || k == "zz"
      end
      assert_equal "back", db["tmp1"]
      refute db.key?("zz")
      # update converts and checks every argument before it stores any.
      assert_raises(TypeError) { db.update({ "n" => "x" }, 5) }
      refute db.key?("n")
    end
  end
end
