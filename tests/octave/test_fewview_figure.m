function test_fewview_figure()
  % The few-view example at a small size: its table and its figure, drawn without a
  % display as on a fresh machine.
  here = fileparts(mfilename('fullpath'));
  addpath(fullfile(here, '..', '..', 'examples'));
  figure_file = [tempname() '.png'];
  rmse = fewview_recon(fileparts(which('gradstep')), 16, 6, 2, figure_file);
  tv_expect(numel(rmse) == 4 && all(isfinite(rmse)) && all(rmse > 0), 'an RMSE for every reconstruction');
  tv_expect(exist(figure_file, 'file') == 2, 'the figure is written');
  if exist(figure_file, 'file') == 2
    info = imfinfo(figure_file);
    tv_expect(info.Width >= 400 && info.Height >= 200, sprintf('a figure of %dx%d', info.Width, info.Height));
    delete(figure_file);
  end
end
