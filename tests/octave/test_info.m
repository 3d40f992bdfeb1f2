function test_info()
  % tv_info: what was built and where calls run, printed and as a struct.
  info = tv_info();
  tv_expect(isstruct(info) && ischar(info.version) && any(strcmp(info.backend, {'cpu', 'cuda', 'auto', 'sim'})), ...
            'version and backend');
  tv_expect(ischar(info.reason) && ~isempty(info.reason), 'where calls run, and why');
  tv_expect(size(info.gpus, 2) == 3 && info.cpu_threads >= 1, 'GPUs as rows, CPU threads');
  if strcmp(info.backend, 'cpu')
    tv_expect(isempty(info.gpus) && strncmp(info.reason, 'this build has no GPU backend', 29), 'a build without CUDA');
  end
  printed = evalc('tv_info()');
  tv_expect(strncmp(printed, ['tvreg ' info.version], 6 + numel(info.version)), 'printed: the version first');
  tv_expect(~isempty(strfind(printed, ['where calls run: ' info.reason])), 'printed: the reason');
  tv_expect_error(@() tv_info(1), 'tvreg:tv_info', 'Usage: tv_info() or info = tv_info()', 'an input');
end
