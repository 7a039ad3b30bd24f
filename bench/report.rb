# Runs the benchmarks and writes bench/results/report.md with its plots.
# Called by bench/run, which builds first; see the README, "Benchmarks".
#
#   ruby bench/report.rb --bin BUILD/bench/vorb_bench [--ext DIR_OF_vorb.so]
#        [--quick] [--n N] [--runs R] [--cycles C] [--out DIR] [--profile]
#
# Each run of a store is a process of its own.  After one warm-up round
# (which also counts this store's system calls) come R rounds, each running
# every store once, the order rotated from round to round so that drift on a
# shared machine falls on all alike; each figure is the median of its R runs.
require 'fileutils'
require 'optparse'
require 'time'

HERE = File.expand_path(__dir__)
PEERS = %w[gdbm kyotocabinet tkrzw tokyocabinet qdbm berkeleydb lmdb sqlite].freeze
NATIVE = %w[load fetch miss hotfetch hotmiss pass overwrite delete ofc].freeze
NATIVE_TITLE = {
  'load' => 'load', 'fetch' => 'fetch hit', 'miss' => 'fetch miss', 'hotfetch' => 'hit, page held',
  'hotmiss' => 'miss, page held', 'pass' => 'pass',
  'overwrite' => 'overwrite N/2', 'delete' => 'delete all', 'ofc' => 'open-fetch-close'
}.freeze
RUBY = %w[load fetch miss hotfetch hotmiss each keys length delete ofc].freeze
RUBY_ENGINES = %w[hash vorb kyotocabinet sqlite nop].freeze
RUBY_TITLE = { 'hash' => 'Hash', 'vorb' => 'VORB', 'kyotocabinet' => 'KyotoCabinet::DB',
               'sqlite' => 'SQLite3::Database', 'nop' => 'no store (the loop alone)' }.freeze

opts = { n: 200_000, runs: 5, cycles: 20_000, out: File.join(HERE, 'results'), quick: false }
OptionParser.new do |o|
  o.on('--bin PATH') { |v| opts[:bin] = v }
  o.on('--ext DIR') { |v| opts[:ext] = v }
  o.on('--quick') { opts.merge!(quick: true, n: 20_000, runs: 3, cycles: 2_000) }
  o.on('--n N', Integer) { |v| opts[:n] = v }
  o.on('--runs R', Integer) { |v| opts[:runs] = v }
  o.on('--cycles C', Integer) { |v| opts[:cycles] = v }
  o.on('--out DIR') { |v| opts[:out] = v }
  o.on('--profile') { opts[:profile] = true }
end.parse!
abort 'report.rb: --bin is required' unless opts[:bin]

OUT = opts[:out]
WORK = File.join(OUT, 'work')
FileUtils.mkdir_p(WORK)

# One run: a process; returns its figures.
def parse(text)
  r = { time: {}, sys: {}, check: {}, size: {}, bad: [] }
  text.each_line do |l|
    f = l.split
    case f[0]
    when 'time' then r[:time][f[1]] = [f[2].to_i, f[3].to_f]
    when 'sys' then r[:sys][f[1]] = f[2..].map(&:to_i)
    when 'check'
      r[:check][f[1]] = [f[2].to_i, f[3].to_i]
      r[:bad] << "#{f[1]}: expected #{f[2]}, got #{f[3]}" if f[2] != f[3]
    when 'size' then r[:size][f[1]] = [f[2].to_i, f[3].to_i]
    when 'mem' then r[:mem] = [f[1].to_i, f[2].to_i]
    when 'pages' then r[:pages] = f[1..3].map(&:to_i)
    end
  end
  r
end

def run(cmd, name)
  dir = File.join(WORK, name)
  FileUtils.rm_rf(dir)
  FileUtils.mkdir_p(dir)
  out = IO.popen(cmd + ['--dir', dir], err: %i[child out], &:read)
  FileUtils.rm_rf(dir)
  r = parse(out)
  r[:failed] = out.lines.last(3).join.strip unless $?.success?
  r
end

def median(a)
  s = a.compact.sort
  return nil if s.empty?
  s.size.odd? ? s[s.size / 2] : (s[s.size / 2 - 1] + s[s.size / 2]) / 2.0
end

# Nanoseconds per operation of each workload, per store: all runs.
def per_op(results, workloads)
  results.transform_values do |runs|
    workloads.to_h do |w|
      [w, runs.map { |r| (t = r[:time][w]) && t[0] > 0 ? t[1] / t[0] : nil }.compact]
    end
  end
end

def spread(values)
  m = median(values)
  return 0 if values.size < 2 || m.nil? || m.zero?
  (values.max - values.min) / m
end

def us(ns) = ns.nil? ? '—' : format(ns >= 100_000 ? '%.0f' : ns >= 10_000 ? '%.1f' : '%.2f', ns / 1000.0)
def ratio(a, b) = a && b && b > 0 ? a / b : nil
def fmt_ratio(r) = r.nil? ? '—' : format(r >= 100 ? '%.0f×' : r >= 10 ? '%.1f×' : '%.2f×', r)
def kib(b) = b.nil? ? '—' : format('%.0f', b / 1024.0)
def mib(kb) = kb.nil? ? '—' : format('%.1f', kb / 1024.0)

bin = opts[:bin]
n, runs, cycles = opts[:n], opts[:runs], opts[:cycles]
listed = IO.popen([bin, '--list'], &:read).lines.to_h { |l| l.chomp.split("\t", 2) }
stores = ['vorb'] + PEERS.select { |p| listed.key?(p) }
left_out = PEERS - stores
started = Time.now.utc
load_before = File.read('/proc/loadavg').split[0, 3].join(' ')
common = ['--n', n.to_s, '--cycles', cycles.to_s]

# Warm-up: this store first, counting its system calls; then the others.
$stderr.puts "warm-up (N=#{n}, #{runs} runs, #{cycles} open-fetch-close cycles)"
counted = run([bin, '--store', 'vorb', '--count'] + common, 'vorb')
abort "vorb run failed: #{counted[:failed]}" if counted[:failed]
all_pages, pages, dir_bytes = counted[:pages]
floor_cmd = [bin, '--store', 'floor'] + common
native = { 'floor' => [] }
stores.each { |s| native[s] = [] }
faults = Hash.new { |h, k| h[k] = [] }
(['floor'] + stores.drop(1)).each { |s| run(s == 'floor' ? floor_cmd : [bin, '--store', s] + common, s) }

order = ['floor'] + stores
runs.times do |round|
  order.rotate(round).each do |s|
    $stderr.puts "round #{round + 1}/#{runs}: #{s}"
    r = run(s == 'floor' ? floor_cmd : [bin, '--store', s] + common, s)
    faults[s] << r[:failed] if r[:failed]
    faults[s].concat(r[:bad])
    native[s] << r
  end
end
floor_sys = native['floor'].first[:sys]

# The Ruby half, on the same data, when the extension is there.
ruby = {}
ruby_missing = []
ext = opts[:ext]
if ext && File.exist?(File.join(ext, 'vorb.so'))
  data = File.join(WORK, 'data.bin')
  system(bin, '--dump', data, '--n', n.to_s, exception: true)
  engines = RUBY_ENGINES.select do |e|
    ok = system('ruby', '-I', ext, File.join(HERE, 'ruby_bench.rb'), '--engine', e, '--settings',
                '--data', data, out: File::NULL, err: File::NULL)
    ruby_missing << e unless ok
    ok
  end
  rcmd = ->(e) { ['ruby', '-I', ext, File.join(HERE, 'ruby_bench.rb'), '--engine', e, '--data', data, '--cycles', cycles.to_s] }
  engines.each { |e| run(rcmd.call(e), "ruby-#{e}") } # warm-up
  engines.each { |e| ruby[e] = [] }
  runs.times do |round|
    engines.rotate(round).each do |e|
      $stderr.puts "ruby round #{round + 1}/#{runs}: #{e}"
      r = run(rcmd.call(e), "ruby-#{e}")
      faults["ruby #{e}"] << r[:failed] if r[:failed]
      faults["ruby #{e}"].concat(r[:bad]) unless e == 'nop'
      ruby[e] << r
    end
  end
  ruby_settings = engines.to_h do |e|
    [e, IO.popen(['ruby', '-I', ext, File.join(HERE, 'ruby_bench.rb'), '--engine', e, '--settings',
                  '--data', data], &:read).strip]
  end
  File.unlink(data)
end

profile = nil
if opts[:profile] && system('which perf', out: File::NULL)
  $stderr.puts 'profile: perf record on this store'
  dir = File.join(WORK, 'profile')
  FileUtils.mkdir_p(dir)
  pdata = File.join(OUT, 'perf.data')
  system('perf', 'record', '-q', '-o', pdata, '-g', '--', bin, '--store', 'vorb', *common, '--dir', dir,
         out: File::NULL, err: File::NULL)
  # Where the time goes by object (kernel, C library, the binary), then the
  # binary's own functions, and the kernel's busiest.
  report = lambda do |*sel, limit|
    out = IO.popen(['perf', 'report', '-i', pdata, '--no-children', '--stdio', '-g', 'none', *sel],
                   err: File::NULL, &:read)
    out.lines.reject { |l| l.start_with?('#') || l.strip.empty? }.first(limit)
       .map { |l| "#{l.sub(/(\s+-)+\s*$/, '').rstrip}\n" }.join
  end
  profile = "by object:\n#{report.call('--sort', 'dso', 6)}\n" \
            "functions of the binary (share of the whole run):\n" \
            "#{report.call('--sort', 'symbol', '--dsos', File.basename(bin), 14)}\n" \
            "busiest kernel functions:\n#{report.call('--sort', 'symbol', '--dsos', '[kernel.kallsyms]', 8)}"
  File.write(File.join(OUT, 'profile.txt'), profile)
  FileUtils.rm_rf(dir)
end
load_after = File.read('/proc/loadavg').split[0, 3].join(' ')

# ------------------------------------------------------------------ figures
nat = per_op(native, NATIVE)
med = nat.transform_values { |w| w.transform_values { |v| median(v) } }
floor = med['floor']
rub = per_op(ruby, RUBY)
rmed = rub.transform_values { |w| w.transform_values { |v| median(v) } }
# µs that the Ruby class adds to the C call for one workload; `net` takes the
# cost of the loop alone off too.
added = lambda do |rw, nw, net|
  a, c = rmed.dig('vorb', rw), med.dig('vorb', nw)
  next nil unless a && c
  loop = net && rw != 'each' ? rmed.dig('nop', rw) || 0 : 0
  (a - c - loop) / 1000.0
end
# Every run's figure, for a closer look; and the spread of each figure
# (those of 50 ns or more, and not the single call of `length`, nor the
# loop alone: there the clock's own steps show).
File.open(File.join(OUT, 'runs.tsv'), 'w') do |f|
  f.puts "half\tstore\tworkload\tns per op, run by run"
  { 'native' => nat, 'ruby' => rub }.each do |half, h|
    h.each { |st, ws| ws.each { |w, v| f.puts [half, st, w, *v.map { |x| x.round(1) }].join("\t") } }
  end
end
spreads = { 'native' => nat, 'Ruby' => rub }.flat_map do |half, h|
  h.flat_map do |st, ws|
    ws.filter_map { |w, v| ["#{half} #{st} #{w}", spread(v)] if (median(v) || 0) >= 50 && w != 'length' && st != 'nop' }
  end
end
typical_spread = median(spreads.map(&:last)) || 0
noisiest = spreads.max_by(3, &:last)

mem = native.transform_values { |rs| [median(rs.map { |r| r[:mem]&.[](1) }), median(rs.map { |r| r[:mem] && r[:mem][1] - r[:mem][0] })] }
sizes = native.transform_values { |rs| rs.first&.[](:size) || {} }

# ---------------------------------------------------------------- the plot
plot_data = File.join(OUT, 'native.dat')
File.open(plot_data, 'w') do |f|
  f.puts "store #{NATIVE.map { |w| NATIVE_TITLE[w].tr(' ', '_') }.join(' ')}"
  stores.each do |s|
    f.puts "#{s} #{NATIVE.map { |w| (r = ratio(med[s][w], floor[w])) ? format('%.4f', r) : '?' }.join(' ')}"
  end
end
png = File.join(OUT, 'native.png')
gp = <<~GP
  set terminal pngcairo size 1400,700 noenhanced font ",10"
  set output '#{png}'
  set title "Native workloads, N = #{n}: time per operation as a multiple of the floor (log scale; 1 = the floor)"
  set style data histogram
  set style histogram cluster gap 1
  set style fill solid 0.85 border -1
  set linetype 9 lc rgb "#8c564b"
  set linetype 10 lc rgb "#7f7f7f"
  set boxwidth 0.9
  set logscale y
  set yrange [0.1:*]
  set grid ytics
  set key outside right top
  set xtics rotate by -20
  set ylabel "× floor"
  set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 dt 2 lc rgb "black"
  plot for [c=2:#{NATIVE.size + 1}] '#{plot_data}' using c:xtic(1) title columnheader(c)
GP
plotted = IO.popen(['gnuplot'], 'w', err: File::NULL) { |io| io.write(gp) } && $?.success?
unless ruby.empty?
  rdata = File.join(OUT, 'ruby.dat')
  File.open(rdata, 'w') do |f|
    f.puts "engine #{RUBY.join(' ')}"
    ruby.each_key.reject { |e| e == 'nop' }.each { |e| f.puts "#{RUBY_TITLE[e].delete(':')} #{RUBY.map { |w| (v = rmed[e][w]) ? format('%.4f', v / 1000.0) : '?' }.join(' ')}" }
  end
  rpng = File.join(OUT, 'ruby.png')
  IO.popen(['gnuplot'], 'w', err: File::NULL) do |io|
    io.write(gp.sub("set output '#{png}'", "set output '#{rpng}'")
               .sub(/set title .*\n/, "set title \"Ruby workloads, N = #{n}: µs per operation (log scale)\"\n")
               .sub('set yrange [0.1:*]', 'set yrange [0.01:*]')
               .sub('set ylabel "× floor"', 'set ylabel "µs"')
               .sub(/set arrow .*\n/, '')
               .sub("plot for [c=2:#{NATIVE.size + 1}] '#{plot_data}'", "plot for [c=2:#{RUBY.size + 1}] '#{rdata}'"))
  end
end

# ----------------------------------------------------------------- report
md = []
md << '# vorb benchmarks'
md << ''
md << "#{opts[:quick] ? 'Quick mode' : 'Full mode'}: N = #{n} pairs (keys 8-24 random bytes, values " \
      "50-150 random bytes, fixed seed), #{cycles} open-fetch-close cycles, median of #{runs} runs " \
      'after one warm-up round, stores interleaved (each run a process of its own, the order rotated each round).'
md << ''
cpu = File.read('/proc/cpuinfo')[/model name\s*:\s*(.*)/, 1]
md << "Run #{started.iso8601} to #{Time.now.utc.iso8601} on #{`uname -sr`.strip}, #{cpu}, " \
      "#{`nproc`.strip} cores; load average #{load_before} before, #{load_after} after. " \
      "Files in #{WORK} (#{`df -T #{WORK} | awk 'NR==2 {print $2}'`.strip})."
md << ''
md << "Noise: the spread (max − min) / median of a figure over its #{runs} runs is #{format('%.0f', typical_spread * 100)} % " \
      "for the typical figure; the widest: #{noisiest.map { |k, x| "#{k} #{format('%.0f', x * 100)} %" }.join(', ')}. " \
      'The machine is shared with other work, so differences under about the typical spread are not ' \
      'significant. Every run\'s figures are in `runs.tsv`.'
md << ''
md << '## Native workloads'
md << ''
md << 'Microseconds per operation (load, fetch, delete: per key; pass: per key, reading every value; ' \
      'open-fetch-close: per cycle), and in brackets the multiple of the floor.'
md << ''
md << "| store | #{NATIVE.map { |w| NATIVE_TITLE[w] }.join(' | ')} |"
md << "|---|#{'---:|' * NATIVE.size}"
md << "| **floor** | #{NATIVE.map { |w| "#{us(floor[w])} (1.00×)" }.join(' | ')} |"
stores.each do |s|
  name = s == 'vorb' ? '**vorb**' : s
  md << "| #{name} | #{NATIVE.map { |w| "#{us(med[s][w])} (#{fmt_ratio(ratio(med[s][w], floor[w]))})" }.join(' | ')} |"
end
md << ''
md << '![native workloads against the floor](native.png)' if plotted
md << ''
md << 'The floor: the system calls this design cannot do without, made in the same run on the very ' \
      'files this store makes from the same data set (loaded untimed first: ' \
      "a page file of #{all_pages} pages with holes, #{pages} of them holding pairs, and a directory of " \
      "#{dir_bytes} bytes): one 1024-byte `pread` of the key's page per fetch, hit or miss (the page found by " \
      'walking the directory held in memory); one `pread` and one `pwrite` of it per store, overwrite or ' \
      'delete; one `pread` per page holding pairs for a pass; for open-fetch-close, opening both files, ' \
      'one `fstat`, one read of the first directory block, one page read and two closes.'
md << ''
md << '### System calls per operation'
md << ''
md << 'This store counted through its I/O table (warm-up run), against the floor.'
md << ''
md << '| workload | vorb total | pread | pwrite | other | floor total | pread | pwrite | other |'
md << '|---|---:|---:|---:|---:|---:|---:|---:|---:|'
NATIVE.each do |w|
  v, f = counted[:sys][w], floor_sys[w]
  ops, fops = counted[:time][w][0].to_f, native['floor'].first[:time][w][0].to_f
  cell = ->(a, o) { a ? a.map { |x| format('%.3f', x / o) } : ['—'] * 4 }
  md << "| #{NATIVE_TITLE[w]} | #{cell.call(v, ops).join(' | ')} | #{cell.call(f, fops).join(' | ')} |"
end
md << ''
pf = counted[:sys]['pass-fetch']
if pf
  md << "Of the pass's calls, the fetches of the keys it returned made #{format('%.3f', pf[0] / counted[:time]['pass'][0].to_f)} " \
        "per key (#{format('%.3f', pf[1] / counted[:time]['pass'][0].to_f)} reads); the page they want is the one held, " \
        'so what they read are directory blocks.'
  md << ''
end
md << '"other" is `open`, `close`, `fstat` and `lseek` (a pass looks for the next data past a hole with `SEEK_DATA`).'
md << ''
md << '## Memory and disk'
md << ''
md << 'Peak resident memory of the process, and how far it rose above the resident memory it had with ' \
      'the data set made, just before the store was opened (so: what the store itself took, its memory ' \
      'mappings of the file included). File sizes: apparent (`st_size`) and allocated (`st_blocks`), in KiB.'
md << ''
md << '| store | peak RSS (MiB) | above the data set (KiB) | after load: apparent | allocated | after deleting all: apparent | allocated |'
md << '|---|---:|---:|---:|---:|---:|---:|'
(['floor'] + stores).each do |s|
  sz = sizes[s]
  md << "| #{s} | #{mib(mem[s][0])} | #{mem[s][1] ? format('%.0f', mem[s][1]) : '—'} | #{kib(sz['load']&.[](0))} | " \
        "#{kib(sz['load']&.[](1))} | #{kib(sz['delete']&.[](0))} | #{kib(sz['delete']&.[](1))} |"
end
md << ''
unless ruby.empty?
  md << '## Ruby workloads'
  md << ''
  md << 'Microseconds per call (load, fetch, miss, delete: per key; `each` and `keys`: per key; ' \
        '`length`: one call on the full store; open-fetch-close: per cycle), and in brackets the multiple of Hash.'
  md << ''
  md << "| class | #{RUBY.map { |w| w == 'each' || w == 'keys' || w == 'length' ? "`#{w}`" : NATIVE_TITLE[w] }.join(' | ')} |"
  md << "|---|#{'---:|' * RUBY.size}"
  ruby.each_key do |e|
    md << "| #{RUBY_TITLE[e]} | #{RUBY.map { |w| "#{us(rmed[e][w])} (#{fmt_ratio(ratio(rmed[e][w], rmed.dig('hash', w)))})" }.join(' | ')} |"
  end
  md << ''
  md << '![Ruby workloads](ruby.png)'
  md << ''
  md << '| class | peak RSS (MiB) | above the data set (KiB) | after load: apparent (KiB) | allocated | after deleting all: apparent | allocated |'
  md << '|---|---:|---:|---:|---:|---:|---:|'
  ruby.each do |e, rs|
    next if e == 'nop'
    pk = median(rs.map { |r| r[:mem]&.[](1) })
    up = median(rs.map { |r| r[:mem] && r[:mem][1] - r[:mem][0] })
    sz = rs.first&.[](:size) || {}
    md << "| #{RUBY_TITLE[e]} | #{mib(pk)} | #{up ? format('%.0f', up) : '—'} | #{kib(sz['load']&.[](0))} | " \
          "#{kib(sz['load']&.[](1))} | #{kib(sz['delete']&.[](0))} | #{kib(sz['delete']&.[](1))} |"
  end
  md << ''
  if rmed['vorb']
    pairs = { 'load' => 'load', 'fetch' => 'fetch', 'miss' => 'miss', 'hotfetch' => 'hotfetch', 'hotmiss' => 'hotmiss',
              'each' => 'pass', 'delete' => 'delete', 'ofc' => 'ofc' }
    md << 'What the class adds per call over the C API, on the same data and N: VORB less the native ' \
          'figure (`each` against the native pass), and that less the cost of the loop alone (the row ' \
          "without a store; not for `each`, whose loop is the class's own)."
    md << ''
    md << "| µs per call | #{pairs.keys.map { |w| w == 'each' ? '`each`' : NATIVE_TITLE[w] }.join(' | ')} |"
    md << "|---|#{'---:|' * pairs.size}"
    md << "| VORB − C | #{pairs.map { |rw, nw| (a = added.call(rw, nw, false)) ? format('%+.2f', a) : '—' }.join(' | ')} |"
    md << "| VORB − C − loop | #{pairs.map { |rw, nw| (a = added.call(rw, nw, true)) ? format('%+.2f', a) : '—' }.join(' | ')} |"
    md << ''
  end
end

# Targets.
md << '## Targets'
md << ''
v = med['vorb']
met = ->(ok) { ok ? 'met' : '**missed**' }
worst = NATIVE.map { |w| [w, ratio(v[w], floor[w])] }.reject { |_, r| r.nil? }
md << "- Within 1.15× of the floor on every native workload: #{met.call(worst.all? { |_, r| r <= 1.15 })} " \
      "(#{worst.map { |w, r| "#{NATIVE_TITLE[w]} #{fmt_ratio(r)}" }.join(', ')})."
sysw = %w[fetch miss hotfetch hotmiss pass].map do |w|
  vo, fo = counted[:sys][w], floor_sys[w]
  [w, vo[0] / counted[:time][w][0].to_f, fo[0] / native['floor'].first[:time][w][0].to_f]
end
cmp = ->(a, b) { (a - b).abs < 0.0005 ? 'as many' : a < b ? 'fewer' : '**more**' }
md << "- Fewer system calls than the floor where the design allows (per operation): " \
      "#{sysw.map { |w, a, b| "#{NATIVE_TITLE[w]} #{format('%.3f', a)} against #{format('%.3f', b)} (#{cmp.call(a, b)})" }.join(', ')}. " \
      'In a random order of keys the page held is seldom the one wanted, so there a fetch reads at least one page.'
ofc_peers = stores.drop(1).map { |s| [s, med[s]['ofc']] }.reject { |_, x| x.nil? }
md << "- Ahead of every peer on open-fetch-close: #{met.call(ofc_peers.all? { |_, x| v['ofc'] < x })} " \
      "(vorb #{us(v['ofc'])} µs; fastest peer #{ofc_peers.min_by { |_, x| x }&.then { |s, x| "#{s} #{us(x)} µs" }})."
mem_peers = stores.drop(1).map { |s| [s, mem[s][1]] }.reject { |_, x| x.nil? }
md << "- Ahead of every peer on memory: #{met.call(mem_peers.all? { |_, x| mem['vorb'][1] < x })} " \
      "(vorb #{format('%.0f', mem['vorb'][1] || 0)} KiB above the data set; least of the peers " \
      "#{mem_peers.min_by { |_, x| x }&.then { |s, x| "#{s} #{format('%.0f', x)} KiB" }})."
if rmed['vorb']
  adds = %w[hotfetch hotmiss].map { |w| [w, added.call(w, w, true)] }
  md << "- The Ruby class adds at most 0.2 µs per call over the C API (the loop's own cost taken off; " \
        'measured where the page is held, since elsewhere the run-to-run noise of the system calls is larger ' \
        'than the figure): ' \
        "#{met.call(adds.all? { |_, a| a <= 0.2 })} " \
        "(#{adds.map { |w, a| "#{NATIVE_TITLE[w]} #{format('%+.2f', a)} µs" }.join(', ')})."
  if rmed['kyotocabinet']
    kc = %w[fetch each ofc].map { |w| [w, rmed['vorb'][w], rmed['kyotocabinet'][w]] }
    md << "- Ahead of the Kyoto Cabinet binding on fetch, `each` and open-fetch-close: " \
          "#{met.call(kc.all? { |_, a, b| a < b })} (#{kc.map { |w, a, b| "#{w} #{us(a)} against #{us(b)} µs" }.join(', ')})."
  end
else
  md << '- Ruby targets: not measured in this run (the extension `vorb.so` was not there).'
end
md << ''
if profile
  md << '## Where the time goes (this store, `perf record` over one run of all its workloads)'
  md << ''
  md << '```'
  md << profile.rstrip
  md << '```'
  md << ''
end

md << '## Settings'
md << ''
md << 'Every peer is set to hand each change to the operating system before the call returns and never ' \
      'to fsync, without file locking where that can be turned off, and with a hash table where it has one. ' \
      'Each is driven through its own native C API; the compatibility layers some of them carry are not used.'
md << ''
listed.each { |s, text| md << "- **#{s}**: #{text}" }
md << "- **floor**: plain `pread`/`pwrite`/`open`/`fstat`/`close` as described above."
md << ''
unless ruby.empty?
  ruby_settings.each { |e, text| md << "- Ruby **#{RUBY_TITLE[e]}**: #{text}" }
  md << ''
end
md << '## Left out'
md << ''
md << (left_out.empty? ? '- Every native peer was built and run.' : "- Native peers not built (package missing or did not build): #{left_out.join(', ')}.")
md << '- PStore: left out; this project does not load the key/value file libraries that ship with Ruby.'
md << "- Ruby classes not run: #{ruby_missing.join(', ')}." unless ruby_missing.empty?
md << '- The Ruby half: not run, `vorb.so` was not found.' if ruby.empty?
md << ''
bad = faults.reject { |_, v| v.empty? }
unless bad.empty?
  md << '## Faults seen'
  md << ''
  bad.each { |s, list| list.uniq.first(5).each { |x| md << "- #{s}: #{x}" } }
  md << ''
end

report = File.join(OUT, 'report.md')
File.write(report, md.join("\n"))
FileUtils.rm_rf(WORK)
puts report
