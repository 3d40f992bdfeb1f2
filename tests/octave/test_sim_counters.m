function test_sim_counters()
  % What a GPU would do, counted by the CUDA stand-in: the launches of each step or
  % iteration, and the bytes copied between host and device.
  small = single(rand(10, 10, 10));  % one reduction block
  large = single(rand(12, 11, 10));  % two reduction blocks
  bytes = @(v) 4 * numel(v);
  ng = 5;
  calls = {
    % call                                 volume  launches per step
    @(v) gradstep(v, 0.1, ng),             small,  2
    @(v) gradstep(v, 0.1, ng),             large,  3
    @(v) edgestep(v, 0.1, ng, 0.5),        large,  3
  };
  for k = 1:rows(calls)
    [call, v, per_step] = calls{k, :};
    tv_sim('reset');
    call(v);
    c = tv_sim('counters');
    name = sprintf('%s on %dx%dx%d', func2str(call), size(v));
    tv_expect(c.launches == per_step * ng, [name ': launches per step']);
    tv_expect(c.h2d == bytes(v), [name ': one upload']);
    tv_expect(c.d2h == bytes(v) + 4 * ng, [name ': the result and the norm of each step']);
    tv_expect(c.d2d == 0, [name ': no copy on the device']);
    tv_expect(c.mallocs == 3, [name ': the volume, the gradient and the norm''s sums']);
  end
  % pdsmooth: one launch per iteration; one upload and one download.
  tv_sim('reset');
  pdsmooth(large, 15, ng);
  c = tv_sim('counters');
  tv_expect(c.launches == ng, 'pdsmooth: one launch per iteration');
  tv_expect(c.h2d == bytes(large) && c.d2h == bytes(large), 'pdsmooth: one upload and one download');
  tv_expect(c.d2d == bytes(large), 'pdsmooth: u starts as a copy of the volume on the device');
  % A volume whose gradient is zero: the host sees the first step's zero norm a step
  % later and launches nothing more.
  tv_sim('reset');
  out = gradstep(ones(10, 10, 10, 'single'), 0.1, 50);
  c = tv_sim('counters');
  tv_expect(isequal(out, ones(10, 10, 10, 'single')), 'a flat volume is returned as it is');
  tv_expect(c.launches == 2 * 2, 'a flat volume: two steps launched, then none');
  % rofsolve: one launch per iteration and three for each gap (every 10 iterations and
  % after the last), whose two totals come to the host.
  tv_sim('reset');
  [~, info] = rofsolve(large, 15, 0, 25);
  c = tv_sim('counters');
  gaps = 1;  % with tol 0 the gap is formed for the result only
  tv_expect(info.iterations == 25 && c.launches == 25 + 3 * gaps, 'rofsolve: one launch per iteration');
  tv_expect(c.h2d == bytes(large) && c.d2h == bytes(large) + 8 * gaps, 'rofsolve: one upload, one download');
  % Over three devices (TVREG_DEVICES picks two of them): every device in use runs each
  % iteration on its slab, halo planes go between them, and the result has one device's bits.
  one = pdsmooth(large, 15, ng);
  tv_sim('devices', 3, 0);
  cleanup = onCleanup(@() tv_sim('devices', 1, 0));
  for devices = {'', '2,0'}
    setenv('TVREG_DEVICES', devices{1});
    tv_sim('reset');
    split = pdsmooth(large, 15, ng);
    used = {};
    for d = 0:2
      if tv_sim('counters', d).launches > 0
        used{end + 1} = d;
      end
    end
    tv_expect(isequal(split, one), ['pdsmooth over devices "' devices{1} '": the bits of one']);
    tv_expect(tv_sim('counters').peer > 0, 'halo planes between the devices');
    tv_expect(numel(used) == 3 - !isempty(devices{1}), 'every device in use computes');
  end
  setenv('TVREG_DEVICES', '');
end
