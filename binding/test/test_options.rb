require_relative "helper"

# The keyword options of VORB.new and VORB.open: mapped reads and the lock.
class TestOptions < VorbTest
  def test_keywords_and_positional_forms
    pairs = many_pairs(300)
    [{}, { mapped: true }, { lock: true }, { mapped: true, lock: true }, { mapped: false, lock: nil }].each do |opts|
      name = "o#{opts.keys.join}#{opts.values.join}"
      VORB.open(path(name), 0600, **opts) { |db| pairs.each { |k, v| db[k] = v } }
      assert_equal 0600, File.stat(path(name) + ".pag").mode & 0777, opts.inspect
      db = VORB.new(path(name), **opts)
      assert_equal pairs, db.to_hash, opts.inspect
      assert_equal pairs["key-7"], db.delete("key-7"), opts.inspect
      db.close
      assert_nil VORB.open(path("missing"), nil, **opts) { flunk "ran" }
    end
    e = assert_raises(ArgumentError) { VORB.new(path, mapped: true, locked: true) }
    assert_match(/locked/, e.message)
    assert_raises(ArgumentError) { VORB.open(path, 0644, { lock: true }) }
    refute File.exist?(path + ".pag")
  end

  def test_a_mapped_store_sees_writes_of_another_handle
    with_db do |writer|
      reader = VORB.new(path, mapped: true)
      writer["k"] = "v"
      assert_equal "v", reader["k"]
      pairs = many_pairs(500)
      writer.update(pairs) # splits pages and grows the directory
      assert_equal pairs.merge("k" => "v"), reader.to_hash
      reader.close
    end
  end

  def test_a_locked_store_refuses_a_second_lock
    db = VORB.new(path, lock: true)
    [[], [0644], [nil], [-1]].each do |mode|
      e = assert_raises(Errno::EWOULDBLOCK, mode.inspect) { VORB.new(path, *mode, lock: true) }
      assert_includes e.message, path
    end
    # Without the option nothing is taken and nothing is refused.
    VORB.open(path) { |other| other["k"] = "v" }
    db.close
    VORB.open(path, lock: true) { |again| assert_equal "v", again["k"] }
  end

  HOLDER = <<~'RUBY'
    require "vorb"
    db = VORB.new(ARGV[0], lock: true)
    puts "locked"
    STDOUT.flush
    sleep
  RUBY

  # The lock is the process's, and goes with it however it ends.
  def test_another_process_holds_the_lock_until_it_dies
    ext = $LOADED_FEATURES.grep(%r{/vorb\.#{RbConfig::CONFIG["DLEXT"]}\z}).first
    IO.popen([RbConfig.ruby, "-I", File.dirname(ext), "-e", HOLDER, path]) do |child|
      assert_equal "locked\n", child.gets
      assert_raises(Errno::EWOULDBLOCK) { VORB.new(path, lock: true) }
      Process.kill(:KILL, child.pid)
      Process.wait(child.pid)
    end
    VORB.open(path, lock: true) { |db| assert db.empty? }
  end
end
