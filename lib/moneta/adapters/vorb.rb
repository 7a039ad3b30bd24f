# A Moneta adapter over VORB, shipped with the vorb gem:
#
#   require "moneta"
#   require "moneta/adapters/vorb"
#   cache = Moneta.new(:VORB, file: "data/cache")
#
# so that an application written against Moneta can later move to another
# store by changing that one line.  Options other than :file go to
# VORB.new (mode:, mapped:, lock:, shared:, timeout:, sync:); the folder of
# :file is made when it is missing.  Moneta's own proxies serialize keys and
# values (Marshal unless told otherwise), so the store holds their bytes.
require "fileutils"
require "moneta"
require "vorb"

module Moneta
  module Adapters
    # VORB backend: a store in two files, name.dir and name.pag.
    # @api public
    class VORB < Adapter
      include HashAdapter
      include IncrementSupport
      include CreateSupport
      include EachKeySupport

      # @!method initialize(options = {})
      #   @param [Hash] options
      #   @option options [String] :file The store's name (name.dir, name.pag)
      #   @option options [Integer] :mode (0666) Mode of the files it creates
      #   @option options [::VORB] :backend Use an open VORB object
      backend do |file:, mode: 0o666, **options|
        # ::File: inside Moneta::Adapters, File is Moneta's own adapter.
        folder = ::File.dirname(file)
        ::FileUtils.mkpath(folder) unless ::File.directory?(folder)
        # A pair that ten splits cannot place is placed by splitting deeper.
        ::VORB.new(file, mode, **{ deep: true }.merge(options))
      end

      # (see Proxy#close)
      def close
        @backend.close
        nil
      end
    end
  end
end
