require_relative "helper"

# The Moneta adapter shipped with the gem, against the Moneta the system
# has (Debian's ruby-moneta; scripts/install-deps installs it).
begin
  require "moneta"
  $LOAD_PATH.unshift File.expand_path("../../lib", __dir__)
  require "moneta/adapters/vorb"
rescue LoadError => e
  MONETA_MISSING = e.message
end

class TestMoneta < VorbTest
  def setup
    skip "Moneta is not installed (#{MONETA_MISSING}): apt-get install ruby-moneta" if defined?(MONETA_MISSING)
    super
  end

  def cache_name = File.join(@dir, "data", "cache")

  def test_moneta_over_vorb
    store = Moneta.new(:VORB, file: cache_name)
    assert File.exist?(cache_name + ".pag"), "the folder and the files are made"
    store["user"] = { "name" => "Zoë", "visits" => [1, 2] }
    store[:sym] = 1.5
    assert_equal({ "name" => "Zoë", "visits" => [1, 2] }, store["user"])
    assert_equal 1.5, store.load(:sym)
    assert store.key?("user")
    refute store.key?("nope")
    assert_equal 1.5, store.delete(:sym)
    refute store.key?(:sym)
    assert_equal 3, store.increment("n", 3)
    assert_equal 5, store.increment("n", 2)
    assert store.create("c", "first")
    refute store.create("c", "second")
    assert_equal "first", store["c"]
    store.merge!("c" => "x", "m" => "y") { |_k, old, new| old + new }
    assert_equal %w[firstx y], store.values_at("c", "m")
    assert_equal [["m", "y"]], store.slice("m", "gone").to_a
    assert_equal ["y", :none], store.fetch_values("m", "gone") { :none }
    assert_equal %w[c m n user].sort, store.each_key.to_a.sort
    assert_equal "fallback", store.fetch("gone", "fallback")
    store.close

    # Another store on the same files sees it all, and clear empties them.
    again = Moneta.new(:VORB, file: cache_name)
    assert_equal "first" + "x", again["c"]
    assert_equal 5, again.increment("n", 0)
    again.clear
    refute again.key?("user")
    again.close
  end

  # Two keys whose hashes share their 14 low bits, with values too large to
  # share a page: ten splits do not part them, deeper ones do.
  def test_pairs_that_need_deep_splits_are_stored
    vhash = ->(s) { s.bytes.reduce(0) { |h, c| (c + h * 65_587) & 0xffff_ffff } }
    k1 = "deep"
    want = vhash.(k1) & 0x3fff
    k2 = (0..).lazy.map { |i| "k#{i}" }.find { |k| (vhash.(k) & 0x7fff) == (want | (~vhash.(k1) & 0x4000)) }
    store = Moneta.new(:VORB, file: cache_name, serializer: nil)
    store[k1] = "a" * 700
    store[k2] = "b" * 700
    assert_equal ["a" * 700, "b" * 700], store.values_at(k1, k2)
    store.close
    VORB.open(cache_name, mapped: false) { |db| assert_equal "b" * 700, db[k2] }
  end

  # increment and create are one transaction each: 4 processes x 500
  # increments give exactly 2 000, and Moneta::Mutex keeps the others out
  # of a read-modify-write, shared or not.
  COUNTER = <<~'RUBY'
    $LOAD_PATH.unshift ARGV[2]
    require "moneta"
    require "moneta/adapters/vorb"
    file, shared = ARGV[0], ARGV[1] == "shared"
    store = Moneta.new(:VORB, file: file, shared: shared, timeout: 60, serializer: nil)
    500.times { store.increment("n") }
    mutex = Moneta::Mutex.new(store, "lock")
    100.times do
      mutex.synchronize do
        v = store.raw["plain"].to_i
        store["plain"] = (v + 1).to_s
      end
    end
    store.close
  RUBY

  def test_increment_and_mutex_are_exact_across_processes
    lib = File.expand_path("../../lib", __dir__)
    [%w[shared], %w[unlocked]].each do |(mode)|
      name = File.join(@dir, mode)
      Moneta.new(:VORB, file: name, shared: mode == "shared", serializer: nil).close
      kids = 4.times.map { Thread.new { child_ruby(COUNTER, name, mode, lib) } }
      kids.each(&:join)
      store = Moneta.new(:VORB, file: name, shared: mode == "shared", serializer: nil)
      assert_equal 2000, store.increment("n", 0), mode
      assert_equal "400", store["plain"], mode
      assert store.supports?(:increment) && store.supports?(:create)
      store.close
    end
  end

  def test_options_reach_vorb
    store = Moneta.new(:VORB, file: cache_name, mode: 0o600, lock: true, serializer: nil)
    store["k"] = "v"
    assert_equal 0o600, File.stat(cache_name + ".pag").mode & 0o777
    assert_raises(Errno::EWOULDBLOCK) { VORB.new(cache_name, lock: true) }
    store.close
    VORB.open(cache_name) { |db| assert_equal({ "k" => "v" }, db.to_hash) }
    # Expiry through Moneta's own proxy.
    expiring = Moneta.new(:VORB, file: cache_name, expires: true)
    expiring.store("short", "v", expires: 60)
    assert_equal "v", expiring["short"]
    expiring.close
  end
end
