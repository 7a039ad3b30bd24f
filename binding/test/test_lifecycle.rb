require_relative "helper"
require "pathname"
require "rbconfig"

class TestLifecycle < VorbTest
  ARITIES = {
    close: 0, transaction: 0, commit: 0, abort: 0, in_transaction?: 0, :[] => 1, fetch: -1, :[]= => 2, store: 2, index: 1, indexes: -1,
    indices: -1, length: 0, size: 0, empty?: 0, each: 0, each_value: 0,
    each_key: 0, each_pair: 0, keys: 0, values: 0, shift: 0, delete: 1,
    delete_if: 0, reject!: 0, reject: 0, clear: 0, invert: 0, update: -1,
    replace: 1, include?: 1, has_key?: 1, member?: 1, has_value?: 1, key?: 1,
    value?: 1, to_a: 0, to_hash: 0, values_at: -1, key: 1, merge!: -1, closed?: 0,
    inspect: 0, path: 0, read_only?: 0, sync: 0, fsync: 0, flush: 0, fetch_values: -1,
    dig: -1, assoc: 1, slice: -1, any?: -1, to_h: 0, rassoc: 1, :== => 1, select: 0,
    filter: 0, keep_if: 0, select!: 0, filter!: 0, merge: -1, transform_values!: 0,
    transform_keys!: -1, transform_values: 0, transform_keys: -1, compact: 0, except: -1
  }.freeze

  def test_class_and_method_table
    assert_equal Object, VORB.superclass
    assert_includes VORB.ancestors, Enumerable
    assert_equal(-1, VORB.method(:new).arity)
    assert_equal(-1, VORB.method(:open).arity)
    assert_equal(-1, VORB.instance_method(:initialize).arity)
    assert_includes VORB.private_instance_methods(false), :initialize
    ARITIES.each do |name, arity|
      assert_equal VORB, VORB.instance_method(name).owner, name
      assert_equal arity, VORB.instance_method(name).arity, name
    end
    assert_equal ARITIES.keys.sort, VORB.public_instance_methods(false).sort
    assert_equal :length, VORB.instance_method(:size).original_name
    # The key tests of the class take precedence over Enumerable's.
    with_db do |db|
      db["k"] = "v"
      assert_equal [true, true], [db.include?("k"), db.member?("k")]
      refute db.include?(%w[k v]) # converted with to_s, as store would
      assert_equal 1, db.size
    end
  end

  def test_new_creates_files_with_mode
    old = File.umask(022)
    begin
      [[[], 0644], [[0600], 0600], [[0640], 0640]].each_with_index do |(extra, bits), i|
        db = VORB.new(path("m#{i}"), *extra)
        %w[.dir .pag].each do |ext|
          st = File.stat(path("m#{i}") + ext)
          assert_equal 0, st.size
          assert_equal bits, st.mode & 0777, "#{extra.inspect} #{ext}"
        end
        db.close
      end
    ensure
      File.umask(old)
    end
  end

  def test_name_conversions
    to_str = Object.new
    def to_str.to_str = @name
    to_str.instance_variable_set(:@name, path("b"))
    [path("a"), to_str, Pathname.new(path("c"))].each do |name|
      db = VORB.new(name)
      db["x"] = "y"
      db.close
    end
    %w[a b c].each { |n| assert File.exist?(path(n) + ".pag"), n }

    assert_raises(ArgumentError) { VORB.new(path("nul") + "\0tail") }
    refute File.exist?(path("nul") + ".pag")
    assert_raises(TypeError) { VORB.new(12) }
    assert_raises(TypeError) { VORB.new(nil) }

    # A name of a store's file would make NAME.dir.dir and NAME.dir.pag: it
    # is refused, naming them, unless a store of that very name exists.
    %w[t.dir t.pag].each do |name|
      e = assert_raises(ArgumentError) { VORB.new(path(name)) }
      assert_includes e.message, "#{path(name)}.dir and #{path(name)}.pag"
      assert_raises(ArgumentError) { VORB.open(path(name), nil) }
    end
    refute File.exist?(path("t.dir") + ".pag")
    calm { VORB.open(path("odd"), 0666) { |db| db["k"] = "v" } }
    File.rename(path("odd") + ".pag", path("u.dir") + ".pag")
    File.rename(path("odd") + ".dir", path("u.dir") + ".dir")
    VORB.open(path("u.dir")) { |db| assert_equal "v", db["k"] }
  end

  def test_argument_errors
    assert_raises(ArgumentError) { VORB.new }
    assert_raises(ArgumentError) { VORB.new(path, 0666, 1) }
    assert_raises(ArgumentError) { VORB.open }
    assert_raises(RangeError) { VORB.new(path, 2**32 + 0600) }
    assert_raises(RangeError) { VORB.new(path, -2**40) }
    assert_raises(TypeError) { VORB.new(path, "0666") }
    refute File.exist?(path + ".pag")
  end

  def test_open_failures
    e = assert_raises(Errno::ENOENT) { VORB.new(path("no/such/dir")) }
    assert_includes e.message, path("no/such/dir")
    assert_raises(Errno::EINVAL) { VORB.new("") }
    # A negative mode other than -1 creates nothing but still raises.
    assert_raises(Errno::ENOENT) { VORB.new(path("neg"), -5) }
    refute File.exist?(path("neg") + ".pag")
  end

  def test_nil_and_minus_one_mode_create_nothing
    [nil, -1].each do |mode|
      db = VORB.new(path("none"), mode)
      assert_kind_of VORB, db
      assert_nil db.close
      assert_closed_error { db["k"] }
      assert_closed_error { db.length }
      ran = false
      assert_nil VORB.open(path("none"), mode) { ran = true }
      refute ran
      refute File.exist?(path("none") + ".dir")
    end
    # With files present those modes open them.
    make_store("k" => "v")
    [nil, -1].each { |mode| VORB.open(path, mode) { |db| assert_equal "v", db["k"] } }
    # A store that is there but cannot be opened raises, whatever the mode.
    Dir.mkdir(path("isdir") + ".pag")
    FileUtils.touch(path("isdir") + ".dir")
    [nil, -1, 0644].each do |mode|
      assert_raises(Errno::EISDIR, mode.inspect) { VORB.open(path("isdir"), mode) { flunk "ran" } }
      assert_raises(Errno::EISDIR, mode.inspect) { VORB.new(path("isdir"), mode) }
    end
  end

  CLOSED_CALLS = [
    [:[], "k"], [:fetch, "k"], [:[]=, "k", "v"], [:store, "k", "v"],
    [:store, "k", nil], [:delete, "k"], [:include?, "k"], [:indexes, "k"],
    [:length], [:empty?], [:each], [:each_key], [:each_value], [:keys],
    [:values], [:to_a], [:to_hash], [:invert], [:index, "v"], [:has_value?, "v"],
    [:shift], [:delete_if], [:reject], [:clear], [:update, { "k" => "v" }],
    [:update, {}], [:replace, {}], [:read_only?], [:sync], [:fetch_values, "k"], [:dig, "k"],
    [:assoc, "k"], [:slice, "k"], [:any?], [:to_h], [:rassoc, "v"], [:==, {}], [:select],
    [:keep_if], [:select!], [:merge, {}], [:transform_values!], [:transform_keys!, {}],
    [:compact], [:except, "k"]
  ].freeze

  def test_closed_and_unopened_objects_refuse_every_method
    make_store("k" => "v")
    closed = VORB.new(path)
    assert_nil closed.close
    unopened = VORB.new(path("missing"), nil)
    [closed, unopened].each do |db|
      CLOSED_CALLS.each do |name, *args|
        e = assert_raises(RuntimeError, name) { db.public_send(name, *args) { true } }
        assert_equal "closed VORB file", e.message, name
      end
      # An empty key list touches nothing; closing again does nothing.
      assert_equal [], db.indexes
      assert_nil db.close
    end
    VORB.open(path) { |db| assert_equal({ "k" => "v" }, db.to_hash) }
  end

  def test_open_with_block
    assert_equal 42, VORB.open(path) { |db| db["k"] = "v"; 42 }
    kept = nil
    e = assert_raises(ZeroDivisionError) do
      VORB.open(path) { |db| kept = db; 1 / 0 }
    end
    assert_kind_of ZeroDivisionError, e
    assert_closed_error { kept.length }
    # A block that closes the object: the final close does nothing.
    assert_equal :value, VORB.open(path) { |db| db.close; :value }
    assert_equal :done, catch(:t) { VORB.open(path) { |db| kept = db; throw :t, :done } }
    assert_closed_error { kept["k"] }
    db = VORB.open(path)
    assert_equal "v", db["k"]
    db.close
  end

  class Sub < VORB
    attr_reader :ran

    def initialize(*args)
      @ran = true
      super
    end
  end

  def test_subclasses_initialize_runs_for_new_and_open
    a = Sub.new(path)
    assert_instance_of Sub, a
    assert a.ran
    a["k"] = "v"
    a.close
    b = Sub.open(path)
    assert_instance_of Sub, b
    assert b.ran
    assert_equal "v", b["k"]
    b.close
    assert_equal "v", Sub.open(path) { |db| db["k"] }
  end

  def test_initialize_again_closes_old_handle
    make_store({ "a" => "1" }, "one")
    make_store({ "b" => "2" }, "two")
    db = VORB.new(path("one"))
    assert_equal 1, db.length
    before = Dir.children("/proc/self/fd").size
    10.times { |i| db.send(:initialize, path(i.even? ? "two" : "one")) }
    assert_equal before, Dir.children("/proc/self/fd").size
    assert_equal({ "a" => "1" }, db.to_hash)
    # A failed re-initialize leaves the object open on its old store.
    assert_raises(Errno::ENOENT) { db.send(:initialize, path("no/where")) }
    assert_equal({ "a" => "1" }, db.to_hash)
    assert_nil db.send(:initialize, path("gone"), nil)
    assert_equal({ "a" => "1" }, db.to_hash)
    db.close
    # A locked object lets go of its own lock before it opens again.
    db = VORB.new(path("one"), lock: true)
    db.send(:initialize, path("one"), lock: true)
    assert_raises(Errno::EWOULDBLOCK) { VORB.new(path("one"), lock: true) }
    assert_equal({ "a" => "1" }, db.to_hash)
    db.close
    VORB.open(path("one"), lock: true) { |again| assert_equal 1, again.length }
  end

  def test_foreign_objects_are_refused
    plain = Object.new
    assert_raises(TypeError) { VORB.instance_method(:initialize).bind_call(plain, path) }
    refute File.exist?(path + ".pag")
    assert_raises(TypeError) { VORB.instance_method(:length).bind_call(plain) }
    assert_raises(TypeError) { VORB.allocate }
    with_db { |db| assert_raises(TypeError) { db.dup } }
  end

  def test_dropped_objects_release_descriptors_and_keep_data
    fds = -> { Dir.children("/proc/self/fd").size }
    before = fds.call
    40.times do |i|
      db = VORB.new(path)
      db["k#{i}"] = "v#{i}"
    end
    GC.start
    # Conservative stack scanning may keep one or two alive.
    assert_operator fds.call, :<=, before + 4
    VORB.open(path) { |db| assert_equal 40, db.length; assert_equal "v39", db["k39"] }
  end

  READ_ONLY_CHILD = <<~'RUBY'
    require "vorb"
    out = {}
    try = ->(name, &blk) { out[name] = begin; blk.call; rescue => e; [e.class.name, e.message]; end }
    path = ARGV[0]
    [[], [0600], [nil]].each_with_index do |args, i|
      db = VORB.new(path, *args)
      out["read#{i}"] = db.to_hash
      db.close
    end
    db = VORB.new(path)
    try.("store") { db["new"] = "x" }
    try.("store_old") { db["k1"] = "changed" }
    try.("store_nil") { db["k1"] = nil }
    try.("delete") { db.delete("k1") }
    try.("delete_missing") { db.delete("none") }
    try.("shift") { db.shift }
    try.("delete_if") { db.delete_if { true } }
    try.("clear") { db.clear }
    try.("update") { db.update("k2" => "z") }
    try.("update_nothing") { db.update({}) }
    try.("replace") { db.replace({}) }
    try.("keep_if") { db.keep_if { true } }
    try.("transform_values!") { db.transform_values! { |v| v } }
    out["read_only"] = db.read_only?
    out["after"] = db.to_hash
    out["length"] = db.length
    db.close
    STDOUT.binmode.write(Marshal.dump(out))
  RUBY

  def test_read_only_store
    pairs = { "k1" => "v1", "k2" => "v2" }
    make_store(pairs)
    before = file_bytes
    ext = $LOADED_FEATURES.grep(%r{/vorb\.#{RbConfig::CONFIG["DLEXT"]}\z}).first
    lib = File.join(@dir, "lib")
    Dir.mkdir(lib)
    FileUtils.cp(ext, lib)
    FileUtils.chmod(0755, [@dir, lib])
    FileUtils.chmod(0444, %w[.dir .pag].map { |e| path + e })
    cmd = [RbConfig.ruby, "-I", lib, "-e", READ_ONLY_CHILD, path]
    if Process.uid.zero?
      setpriv = %w[/usr/bin/setpriv /bin/setpriv].find { |p| File.executable?(p) }
      skip "running as root and setpriv is missing: cannot test a read-only store" unless setpriv
      cmd = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd
      probe = IO.popen([setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        "/bin/sh", "-c", "test -w #{path}.pag && echo w || echo r"], err: File::NULL, &:read)
      skip "cannot run as user nobody (#{probe.inspect}): cannot test a read-only store" unless probe == "r\n"
    end
    raw = IO.popen(cmd, "rb", &:read)
    assert $?.success?, "child failed: #{raw}"
    out = Marshal.load(raw)

    3.times { |i| assert_equal pairs, out["read#{i}"] }
    # Every write is refused alike, whether or not it would change anything.
    %w[store store_old store_nil delete delete_missing shift delete_if clear update
       update_nothing replace keep_if transform_values!].each do |w|
      assert_equal ["Errno::EPERM", "Operation not permitted - #{path}"], out[w], w
    end
    assert out["read_only"]
    assert_equal pairs, out["after"]
    assert_equal 2, out["length"]
    assert_equal before, file_bytes
  end
end
