require_relative "helper"
require "objspace"

# What code written for a Hash relies on, beyond the method table itself.
class TestHash < VorbTest
  WRITES = {
    "store" => ->(db, _) { db.store("k", "v") },
    "[]=" => ->(db, _) { db["new"] = "v" },
    "[]= nil" => ->(db, _) { db["k"] = nil },
    "delete" => ->(db, _) { db.delete("k") },
    "delete of a missing key" => ->(db, _) { db.delete("missing") },
    "shift" => ->(db, _) { db.shift },
    "delete_if" => ->(db, _) { db.delete_if { true } },
    "reject!" => ->(db, _) { db.reject! { false } },
    "clear" => ->(db, _) { db.clear },
    "update" => ->(db, _) { db.update("k" => "2") },
    "update with nothing" => ->(db, _) { db.update({}) },
    "merge!" => ->(db, _) { db.merge!("k" => "2") },
    "replace" => ->(db, _) { db.replace("k" => "2") },
    "initialize" => ->(db, other) { db.send(:initialize, other) },
  }.freeze

  def test_a_frozen_store_refuses_every_write
    make_store("k" => "v", "j" => "w")
    with_db do |db|
      db.freeze
      before = file_bytes
      WRITES.each do |name, write|
        assert_raises(FrozenError, name) { write.(db, path("other")) }
        assert_equal before, file_bytes, name
      end
      refute File.exist?(path("other") + ".pag")
      assert_equal({ "k" => "v", "j" => "w" }, db.to_hash)
      assert_equal ["v"], db.values_at("k")
      assert_equal 2, db.length
      assert db.frozen?
    end
    # Closing is no write: the block form of open closes a frozen object.
    assert_nil VORB.open(path) { |db| db.freeze; nil }
  end

  def test_hash_names
    with_db do |db|
      db.update("a" => "1", "b" => "2")
      assert_equal db.indexes("a", "x", "b"), db.values_at("a", "x", "b")
      assert_equal ["1", :x, "2"], db.values_at("a", "x", "b") { :x }
      assert_equal "b", db.key("2")
      assert_nil db.key("3")
      assert_same db, db.merge!("c" => "3", "a" => nil)
      assert_equal({ "b" => "2", "c" => "3" }, db.to_hash)
    end
  end

  def test_closed_and_inspect
    db = VORB.new(path("data"))
    refute db.closed?
    assert_equal "#<VORB #{path('data')} open>", db.inspect
    db.close
    assert db.closed?
    assert_equal "#<VORB #{path('data')} closed>", db.inspect
    unopened = VORB.new(path("none"), nil)
    assert unopened.closed?
    assert_equal "#<VORB unopened>", unopened.inspect
    sub = Class.new(VORB)
    TestHash.const_set(:Named, sub) unless TestHash.const_defined?(:Named, false)
    TestHash::Named.open(path("data")) { |s| assert_equal "#<TestHash::Named #{path('data')} open>", s.inspect }
  end

  def test_version_is_the_gems
    version = File.read(File.expand_path("../../VERSION", __dir__)).strip
    assert_equal version, VORB::VERSION
    assert VORB::VERSION.frozen?
  end

  # The collector weighs an unclosed object by what it holds: the handle
  # with its page and directory buffers.
  def test_memory_size_counts_the_handle
    db = VORB.new(path)
    open_size = ObjectSpace.memsize_of(db)
    db.close
    assert_operator open_size, :>, 1024 + 4096
    assert_operator ObjectSpace.memsize_of(db), :<, 1024
  end

  # Stores dropped without close still hold descriptors: an open that runs
  # out of them collects those and tries again.
  DROPPING_CHILD = <<~'RUBY'
    require "vorb"
    Process.setrlimit(:NOFILE, 40)
    drop = ->(i) { VORB.new(ARGV[0])["k#{i}"] = "v"; nil }
    300.times { |i| drop.(i) }
    print VORB.open(ARGV[0]) { |db| db.length }
  RUBY

  def test_running_out_of_descriptors_collects_dropped_stores
    assert_equal "300", child_ruby(DROPPING_CHILD, path)
  end

  # The read-only attempt that follows a refused create finds no file; the
  # refusal is what the caller needs to hear.
  NO_PERMISSION_CHILD = <<~'RUBY'
    require "vorb"
    begin
      VORB.new(ARGV[0])
      print "opened"
    rescue SystemCallError => e
      print e.class, " ", e.message
    end
  RUBY

  def test_no_permission_reports_eacces
    locked = path("locked")
    Dir.mkdir(locked, 0755)
    out = child_ruby(NO_PERMISSION_CHILD, File.join(locked, "db"), unprivileged: true)
    assert_equal "Errno::EACCES Permission denied - #{locked}/db", out
  end
end
