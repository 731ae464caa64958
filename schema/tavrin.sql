-- Tables of the course grants and of the order processing log.
-- The service never creates or alters them; load this file before it starts.
-- Order numbers and course codes are identifiers: their columns compare bytes exactly
-- (no case or accent folding, no padding of trailing blanks).

CREATE TABLE IF NOT EXISTS `user_course` (
  `id` INT(11) NOT NULL AUTO_INCREMENT,
  `sso_id` INT(11) NOT NULL COMMENT '学员id',
  `kh_size_coding` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '' COMMENT ' 课货编码',
  `order_sn` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '0' COMMENT '订单编号',
  `type` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课类型',
  `source` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课来源',
  `start_time` INT(10) NOT NULL DEFAULT 0 COMMENT '开始时间',
  `end_time` INT(10) NOT NULL DEFAULT 0 COMMENT '结束时间',
  `sku_id` VARCHAR(50) NOT NULL DEFAULT '' COMMENT 'sku_id',
  `sell_goods_coding` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '货品id',
  `created_by` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '工号',
  `created_at` INT(10) NOT NULL DEFAULT 0 COMMENT '创建时间',
  PRIMARY KEY (`id`),
  -- duplicate check: sso_id + order_sn
  KEY `idx_sso_order` (`sso_id`, `order_sn`),
  -- query service: sso_id [+ source + type], newest first
  KEY `idx_sso_source_type` (`sso_id`, `source`, `type`, `id`),
  KEY `idx_order_sn` (`order_sn`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `user_course_log` (
  `id` INT(11) NOT NULL AUTO_INCREMENT,
  `sso_id` INT(11) NOT NULL COMMENT '学员id',
  `kh_size_coding` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '' COMMENT ' 课货编码',
  `order_sn` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '0' COMMENT '订单编号',
  `type` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课类型',
  `source` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课来源',
  `start_time` INT(10) NOT NULL DEFAULT 0 COMMENT '开始时间',
  `end_time` INT(10) NOT NULL DEFAULT 0 COMMENT '结束时间',
  `sku_id` VARCHAR(50) NOT NULL COMMENT 'skuId',
  `goods_id` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '商品id',
  `goods_name` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '商品名称',
  `sell_goods_coding` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '货品id',
  `is_success` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '是否开课成功',
  `order_created_at` INT(10) NOT NULL DEFAULT 0 COMMENT '订单创建时间',
  `created_by` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '创建人',
  `created_at` INT(10) NOT NULL DEFAULT 0 COMMENT '创建时间',
  PRIMARY KEY (`id`),
  KEY `idx_sso_order` (`sso_id`, `order_sn`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
